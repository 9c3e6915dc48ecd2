import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The signed-in account's address; a click (or Space/Return) opens the account menu below it.
Item {
    id: root
    property int buttonWidth: 230 * Globals.displayScale
    implicitHeight: address.implicitHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.ButtonMenu
    Accessible.name: qsTranslate("ProfilePopup", "Account") + " " + uiSignalsBridge.accountEmail
    Keys.onSpacePressed: menu.open()
    Keys.onReturnPressed: menu.open()
    Keys.onEnterPressed: menu.open()

    TextIvra {
        id: address
        anchors.left: parent.left
        anchors.right: chevron.left
        anchors.rightMargin: Globals.marginSmall
        text: uiSignalsBridge.accountEmail
        bold: true
        fontSize: 0.9 * Globals.fontSizeM
        elide: Text.ElideRight
        elisionAllowed: true  // the account's address, of any length, whole in the menu
    }

    Image {
        id: chevron
        anchors.right: parent.right
        anchors.verticalCenter: address.verticalCenter
        width: 10 * Globals.displayScale
        height: 8 * Globals.displayScale
        sourceSize: Qt.size(width, height)
        source: "qrc:/Icons/chevron-down.png"
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: menu.open()
    }

    ToolTip.visible: mouse.containsMouse && address.truncated
    ToolTip.delay: 500
    ToolTip.text: uiSignalsBridge.accountEmail
    FocusMark {}

    Popup {
        id: menu
        y: address.height + 5
        padding: Globals.marginNormal
        focus: true
        background: Rectangle {
            radius: Globals.radiusNormal
            color: Colors.isLightTheme ? "#fcfcfc" : "#101010"
            border.color: Colors.lineColor
            border.width: 1
        }
        onOpened: manageButton.forceActiveFocus()
        contentItem: Column {
            spacing: Globals.marginSmall
            NavigationButton {
                id: manageButton
                width: 0.9 * root.buttonWidth
                checkable: false
                btnText: qsTranslate("ProfilePopup", "Manage Account")
                iconBase: "profile"
                KeyNavigation.down: signOutButton
                onClicked: { menu.close(); uiSignalsBridge.manageAccount() }
            }
            NavigationButton {
                id: signOutButton
                width: 0.9 * root.buttonWidth
                checkable: false
                btnText: qsTranslate("ProfilePopup", "Sign Out")
                iconBase: "quit"
                KeyNavigation.up: manageButton
                KeyNavigation.down: quitButton.visible ? quitButton : null
                onClicked: { menu.close(); uiSignalsBridge.promptUserSignOut() }
            }
            // Where no notification area holds the tray menu's "Quit Ivra".
            NavigationButton {
                id: quitButton
                objectName: "profileQuitButton"
                visible: !uiSignalsBridge.trayHostPresent
                width: 0.9 * root.buttonWidth
                checkable: false
                btnText: qsTranslate("IvraMainWindow", "Quit Ivra")
                iconBase: "quit"
                KeyNavigation.up: signOutButton
                onClicked: { menu.close(); uiSignalsBridge.quitFromWindow() }
            }
        }
    }
}
