import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0
import com.ivra.uienums 1.0

// The right side of the remote devices page: reach another device with its Device ID and access code.
// The ID and code of the last request are kept, so the connecting dialog can cancel that request.
Rectangle {
    id: root
    property string requestedDeviceId: ""
    property string requestedAccessCode: ""
    property alias deviceIdInput: idInput
    property alias accessCodeInput: codeInput
    property alias fileTransferOnly: fileTransferOnly
    readonly property bool canConnect: idInput.idLooksValid && codeInput.text !== ""
    readonly property bool fileTransferOnlyOffered: uiSignalsBridge.isFileTransferEnabled
        && uiSignalsBridge.fileTransferUserAccess === UiEnums.FileTransferAllowForAllAccounts

    width: 230 * Globals.displayScale
    color: Colors.isLightTheme ? "#ffffff" : "#151a1a"

    function connect() {
        if (!canConnect)
            return
        requestedDeviceId = idInput.deviceId
        requestedAccessCode = codeInput.text
        uiSignalsBridge.cwcConnectButtonClicked(requestedDeviceId, requestedAccessCode,
                                                fileTransferOnlyOffered && fileTransferOnly.checked)
    }

    Column {
        x: Globals.marginNormal
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginNormal
        spacing: Globals.marginNormal

        TextIvra {
            width: parent.width
            wrap: true
            text: qsTranslate("CwcRemoteControls", "Connect to Another Remote Device")
            fontSize: Globals.fontSizeM
            weight: Font.DemiBold
        }
        TextIvra {
            width: parent.width
            wrap: true
            text: qsTranslate("CwcRemoteControls", "Please enter the Device ID of the device you want to access")
            fontSize: Globals.fontSizeM
        }
        TextIvra { text: qsTranslate("CwcRemoteControls", "Remote Device ID") }
        DeviceIdInput { id: idInput }
        TextIvra { text: qsTranslate("CwcRemoteControls", "Access Code") }
        AccessCodeInput {
            id: codeInput
            onReturnPressed: root.connect()
        }
        CheckboxIvra {
            id: fileTransferOnly
            objectName: "fileTransferOnlyCheckbox"
            visible: root.fileTransferOnlyOffered
            width: parent.width
            text: qsTranslate("CwcRemoteControls", "File Transfer Only")
            textSize: Globals.fontSizeXS
            textBold: false
        }
        TextIvra {
            objectName: "cwcInvalidText"
            width: parent.width
            wrap: true
            visible: uiSignalsBridge.cwcCodeInvalid
            text: qsTranslate("CwcRemoteControls", "Can't Connect. The Device ID or Access Code may be invalid.")
            textColor: Colors.warningTextColor
            fontSize: Globals.fontSizeL
            bold: true
        }
        Item {
            width: parent.width
            height: connectButton.height
            PrimaryButton {
                id: connectButton
                objectName: "cwcConnectButton"
                anchors.right: parent.right
                minimumWidth: 100 * Globals.displayScale
                text: qsTranslate("CwcRemoteControls", "Connect")
                enabled: root.canConnect
                onClicked: root.connect()
            }
        }
    }
}
