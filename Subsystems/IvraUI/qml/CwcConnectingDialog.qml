import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Follows this computer's request to another device through validation, approval and connection. Its one
// button (Cancel or Ok) always cancels the request it stands for and closes; Escape does the same.
PopupIvra {
    id: root
    objectName: "cwcConnectingDialog"
    property string deviceId: ""
    property string accessCode: ""
    property string titleText: ""
    property string messageText: ""
    property string buttonText: ""
    property bool connected: false

    width: 520 * Globals.displayScale
    height: 180 * Globals.displayScale
    escapeCloses: false
    onEscapePressed: finish()

    // The texts a request starts with.
    function reset() {
        connected = false
        closeTimer.stop()
        titleText = qsTranslate("CwcConnectingDialog", "Connecting to Remote Device")
        messageText = qsTranslate("CwcConnectingDialog", "Please wait ...")
        buttonText = qsTranslate("CwcConnectingDialog", "Cancel")
    }

    function show() {
        reset()
        open()
    }

    function finish() {
        uiSignalsBridge.cwcCancelConnectValidation(deviceId, accessCode)
        close()
    }

    function follow(state) {
        var connecting = qsTranslate("CwcConnectingDialog", "Connecting to Remote Device")
        switch (state) {
        case 1:  // validating
            titleText = qsTranslate("CwcConnectingDialog", "Validating Device ID and Access Code")
            messageText = qsTranslate("CwcConnectingDialog", "Please wait ...")
            buttonText = qsTranslate("CwcConnectingDialog", "Cancel")
            break
        case 2:  // waiting for the other side to accept
            titleText = connecting
            messageText = qsTranslate("CwcConnectingDialog", "Please wait for the Remote Device to accept your Remote Access Request.")
            buttonText = qsTranslate("CwcConnectingDialog", "Cancel")
            break
        case 3:  // invalid: the page says so beside the entries
            close()
            break
        case 4:
            titleText = connecting
            messageText = qsTranslate("CwcConnectingDialog", "Connection request was rejected")
            buttonText = qsTranslate("CwcConnectingDialog", "Ok")
            break
        case 5:
            titleText = connecting
            messageText = qsTranslate("CwcConnectingDialog", "Remote device is unavailable.")
            buttonText = qsTranslate("CwcConnectingDialog", "Ok")
            break
        case 6:
            titleText = connecting
            messageText = qsTranslate("CwcConnectingDialog", "Connection to remote device failed")
            buttonText = qsTranslate("CwcConnectingDialog", "Ok")
            break
        case 7:
            connected = true
            closeTimer.restart()
            break
        default:  // idle: what was shown stays
            break
        }
    }

    Connections {
        target: uiSignalsBridge
        function onCwcStateChanged() { root.follow(uiSignalsBridge.cwcState) }
    }

    Timer {
        id: closeTimer
        interval: 2000
        onTriggered: root.close()
    }

    Column {
        id: texts
        visible: !root.connected
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        spacing: Globals.marginNormal
        TextIvra {
            objectName: "cwcConnectingTitle"
            width: parent.width
            wrap: true
            text: root.titleText
            fontSize: Globals.fontSizeXL
            weight: Font.Light
        }
        TextIvra {
            objectName: "cwcConnectingMessage"
            width: parent.width
            wrap: true
            text: root.messageText
            weight: Font.Light
        }
    }
    PrimaryButton {
        objectName: "cwcConnectingButton"
        visible: !root.connected
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        text: root.buttonText
        focus: true
        onClicked: root.finish()
    }

    Column {
        objectName: "cwcConnectedView"
        visible: root.connected
        anchors.centerIn: parent
        spacing: Globals.marginNormal
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Globals.iconSizeXL
            height: width
            sourceSize: Qt.size(width, height)
            source: "qrc:/Icons/green-check-" + Colors.theme + ".png"
        }
        TextIvra {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTranslate("CwcConnectingDialog", "Connected")
            fontSize: Globals.fontSizeXL
            bold: true
        }
        TextIvra {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTranslate("CwcConnectingDialog", "Remote access was granted.")
            weight: Font.Light
        }
    }
}
