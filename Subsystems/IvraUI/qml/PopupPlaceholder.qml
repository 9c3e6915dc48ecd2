import QtQuick 2.15
import com.ivra.globals 1.0

// A modal panel whose content is not built yet: its title and a button that closes it.
PopupIvra {
    id: root
    property string title: ""
    width: 490 * Globals.displayScale
    height: 200 * Globals.displayScale

    TextIvra {
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        text: root.title
        fontSize: Globals.fontSizeXL
        bold: true
        wrap: true
    }
    PrimaryButton {
        x: root.width - width - Globals.marginLarge
        y: root.height - height - Globals.marginLarge
        text: qsTranslate("IvraMessageDialog", "Ok")
        onClicked: root.close()
    }
}
