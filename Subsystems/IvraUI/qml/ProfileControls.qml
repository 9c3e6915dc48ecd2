import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// "Welcome back," and the account drop-down at the top of the navigation pane.
Item {
    id: root
    property int buttonWidth: 230 * Globals.displayScale
    property alias dropdown: dropdown
    implicitHeight: welcome.height + Globals.marginSmall + dropdown.height

    TextIvra {
        id: welcome
        x: 2 * Globals.marginNormal
        text: qsTranslate("IvraMainWindow", "Welcome back,")
        fontSize: Globals.fontSizeS
        weight: Font.Light
        textColor: Colors.disabledTextColor
    }

    ProfileDropdown {
        id: dropdown
        objectName: "profileDropdown"
        x: 2 * Globals.marginNormal
        anchors.top: welcome.bottom
        anchors.topMargin: Globals.marginSmall
        width: 0.9 * root.buttonWidth - x
        buttonWidth: root.buttonWidth
    }
}
