import QtQuick 2.15
import com.ivra.globals 1.0

PopupPlaceholder {
    title: qsTranslate("CwcRequestDialog", "Allow Connection Type")
    width: 340 * Globals.displayScale
}
