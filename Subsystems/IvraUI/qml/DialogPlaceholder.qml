import QtQuick 2.15
import com.ivra.globals 1.0

// A dialog window whose content is not built yet: its title and a button that closes it.
IvraMessageDialog {
    id: root
    width: 600 * Globals.displayScale
    height: 140 * Globals.displayScale

    TextIvra {
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: parent.width - 2 * Globals.marginLarge
        text: root.title
        fontSize: Globals.fontSizeXL
        bold: true
        wrap: true
    }
    PrimaryButton {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        text: qsTranslate("IvraMessageDialog", "Ok")
        onClicked: root.close()
    }
}
