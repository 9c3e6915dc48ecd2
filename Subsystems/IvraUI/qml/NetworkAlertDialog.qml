import QtQuick 2.15
import com.ivra.globals 1.0

PopupPlaceholder {
    title: qsTranslate("NetworkAlertDialog", "Network Issues Detected")
    height: 280 * Globals.displayScale
}
