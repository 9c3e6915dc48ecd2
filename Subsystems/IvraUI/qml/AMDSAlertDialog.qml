import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Apple devices on USB cannot be seen: the Apple device service must be installed or started.
IvraMessageDialog {
    id: root
    objectName: "amdsDialog"
    property bool needsInstall: false
    title: qsTranslate("AMDSAlertDialog", "Ivra cannot detect Apple devices via USB")
    width: 600 * Globals.displayScale
    height: 240 * Globals.displayScale

    Component.onCompleted: uiSignalsBridge.setAmdsDialogId(windowID)
    onWindowIDChanged: uiSignalsBridge.setAmdsDialogId(windowID)

    function ok() {
        if (dontShowAgain.checked)
            uiSignalsBridge.dontAskAmdsAgain(needsInstall)
        close()
    }

    Column {
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        spacing: Globals.marginNormal
        TextIvra {
            width: parent.width
            text: root.needsInstall
                  ? qsTranslate("AMDSAlertDialog", "Install the \"Apple Mobile Device Service\" driver so Apple devices connected via USB can be detected.")
                  : qsTranslate("AMDSAlertDialog", "Restart the \"Apple Mobile Device Service\" driver so Apple devices connected via USB can be detected.")
            fontSize: Globals.fontSizeL
            bold: true
            wrap: true
        }
        Text {
            objectName: "amdsLink"
            width: parent.width
            readonly property string url: root.needsInstall ? Globals.appleServiceInstallUrl : Globals.appleServiceStartUrl
            text: (root.needsInstall ? qsTranslate("AMDSAlertDialog", "Please follow %1 for installing AMDS.")
                                     : qsTranslate("AMDSAlertDialog", "Please follow %1 for starting AMDS."))
                  .arg("<a href=\"" + url + "\">" + qsTranslate("AMDSAlertDialog", " Apple's instructions ") + "</a>")
            textFormat: Text.StyledText
            wrapMode: Text.WordWrap
            linkColor: Colors.linkColor
            color: Colors.defaultTextColor
            font.family: "DM Sans"
            font.pixelSize: Globals.fontSizeL
            font.bold: true
            onLinkActivated: Qt.openUrlExternally(link)
        }
        TextIvra {
            width: parent.width
            text: qsTranslate("AMDSAlertDialog", "Once AMDS is running you may need to reconnect the device.")
            wrap: true
        }
        CheckboxIvra {
            id: dontShowAgain
            objectName: "amdsDontShowAgain"
            text: qsTranslate("AMDSAlertDialog", "Don't show again")
            textSize: Globals.fontSizeL
            textBold: false
        }
    }
    PrimaryButton {
        objectName: "amdsOkButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        text: qsTranslate("AMDSAlertDialog", "Ok")
        focus: true
        onClicked: root.ok()
    }
}
