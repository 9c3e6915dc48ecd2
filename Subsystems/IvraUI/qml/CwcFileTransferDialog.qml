import QtQuick 2.15
import com.ivra.globals 1.0

PopupPlaceholder {
    title: qsTranslate("CwcFileTransferDialog", "Do you allow File Transfer Only access?")
    width: 250 * Globals.displayScale
    height: 180 * Globals.displayScale
}
