import QtQuick 2.15
import com.ivra.globals 1.0

// Asks before the user is signed out; only "Sign Out" signs out.
IvraMessageDialog {
    id: root
    objectName: "signOutDialog"
    title: qsTranslate("SignOutDialog", "Are You Sure You Want To Sign Out?")
    width: 600 * Globals.displayScale
    height: 140 * Globals.displayScale

    Component.onCompleted: uiSignalsBridge.setSignoutDialogId(windowID)
    onWindowIDChanged: uiSignalsBridge.setSignoutDialogId(windowID)

    function signOut() {
        uiSignalsBridge.signOut()
        close()
    }

    TextIvra {
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        text: qsTranslate("SignOutDialog", "You are about to sign out of your Ivra account. You will have to sign in again to connect to other devices.")
        fontSize: Globals.fontSizeL
        wrap: true
    }
    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        spacing: Globals.marginNormal
        PrimaryButton {
            objectName: "signOutButton"
            text: qsTranslate("SignOutDialog", "Sign Out")
            onClicked: root.signOut()
        }
        SecondaryButton {
            id: cancelButton
            objectName: "signOutCancelButton"
            text: qsTranslate("SignOutDialog", "Cancel")
            focus: true
            onClicked: root.close()
        }
    }
}
