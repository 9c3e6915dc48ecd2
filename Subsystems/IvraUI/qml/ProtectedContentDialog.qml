import QtQuick 2.15
import com.ivra.globals 1.0

// Parts of a stream are blanked because they are protected content. Goes by itself after ten seconds.
IvraMessageDialog {
    id: root
    objectName: "protectedContentDialog"
    property alias autoCloseTimer: autoClose
    title: qsTranslate("ProtectedContentDialog", "Protected Content")
    width: 480 * Globals.displayScale
    height: 140 * Globals.displayScale

    Component.onCompleted: uiSignalsBridge.setProtectedContentDialogId(windowID)
    onWindowIDChanged: uiSignalsBridge.setProtectedContentDialogId(windowID)
    onVisibleChanged: visible ? autoClose.restart() : autoClose.stop()

    // Closing by the timer sends nothing: the user made no choice.
    Timer {
        id: autoClose
        interval: 10000
        running: true
        onTriggered: root.close()
    }

    TextIvra {
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        text: qsTranslate("ProtectedContentDialog", "Windows is blocking portions of this video stream due to protected content")
        fontSize: Globals.fontSizeL
        wrap: true
    }
    CheckboxIvra {
        id: dontShowAgain
        objectName: "protectedDontShowAgain"
        anchors.left: parent.left
        anchors.leftMargin: Globals.marginLarge
        anchors.verticalCenter: okButton.verticalCenter
        text: qsTranslate("ProtectedContentDialog", "Don't show again")
        textBold: false
    }
    PrimaryButton {
        id: okButton
        objectName: "protectedOkButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        text: qsTranslate("ProtectedContentDialog", "Ok")
        focus: true
        onClicked: {
            uiSignalsBridge.dontShowProtectedContentDialogAgain(dontShowAgain.checked)
            root.close()
        }
    }
}
