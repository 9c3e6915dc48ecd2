import QtQuick 2.15
import com.ivra.globals 1.0

// The notice that an access code is the same as the other type's code: after a save ("Ok"), or at start-up
// with the offer to change the unattended code now.
PopupIvra {
    id: root
    objectName: "updateAccessCodeDialog"
    property bool attended: false
    property bool showAtStartUp: false
    readonly property string accessTypeText: attended ? qsTranslate("UpdateAccessCodeDialog", "Attended Access Code")
                                                      : qsTranslate("UpdateAccessCodeDialog", "Unattended Access Code")

    width: 490 * Globals.displayScale
    height: 200 * Globals.displayScale
    escapeCloses: false

    function cancel() {
        close()
        uiSignalsBridge.hideUpdateAccessCodeDialog()
        uiSignalsBridge.cancelAccessCodeUpdate()
    }
    function changeNow() {
        close()
        uiSignalsBridge.changeAccessCodeFromPrompt()
        uiSignalsBridge.hideUpdateAccessCodeDialog()
        uiSignalsBridge.openUnattendedAccessCodeDialog()
    }

    TextIvra {
        objectName: "updateAccessCodeText"
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        height: root.height - 3 * Globals.marginLarge - okButton.height
        text: root.showAtStartUp
              ? qsTranslate("UpdateAccessCodeDialog", "We detected the same access code for both Attended and Unattended access. For security, please create a new access code for Unattended access that is different from the Attended access code and share it accordingly.")
              : qsTranslate("UpdateAccessCodeDialog", "The code entered matches the current %1. Please enter a different code.").arg(root.accessTypeText)
        fontSize: Globals.fontSizeM
        weight: Font.Light
        wrap: true
        hCenter: true
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Globals.marginLarge
        spacing: Globals.marginNormal
        PrimaryButton {
            id: okButton
            objectName: "updateAccessOkButton"
            visible: !root.showAtStartUp
            text: qsTranslate("UpdateAccessCodeDialog", "Ok")
            onClicked: root.close()
        }
        SecondaryButton {
            objectName: "updateAccessCancelButton"
            visible: root.showAtStartUp
            text: qsTranslate("UpdateAccessCodeDialog", "Cancel")
            onClicked: root.cancel()
        }
        PrimaryButton {
            objectName: "updateAccessChangeButton"
            visible: root.showAtStartUp
            text: qsTranslate("UpdateAccessCodeDialog", "Change Now")
            onClicked: root.changeNow()
        }
    }
}
