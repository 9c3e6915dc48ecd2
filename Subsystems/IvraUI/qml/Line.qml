import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A thin separator line.
Rectangle {
    width: 100 * Globals.displayScale
    height: 1 * Globals.displayScale
    color: Colors.lineColor
}
