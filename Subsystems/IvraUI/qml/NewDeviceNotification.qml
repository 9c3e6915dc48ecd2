import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The strip at the top of the page area that announces devices which became available: it fades in,
// stays ten seconds (or until closed) and fades out.
Rectangle {
    id: root
    objectName: "newDeviceNotification"
    // The page index of the main window's current page; device notices are not shown over the devices page.
    property int currentPage: -1
    property alias text: message.text
    property alias fadeOutDuration: fadeOut.duration

    visible: false
    opacity: 0
    color: Colors.newDeviceNotificationBackground
    radius: Globals.radiusSmall
    height: Globals.iconSizeXL * 0.75
    width: message.implicitWidth + closeButton.width + 3 * Globals.marginSmall
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message.text

    function showText(msg) {
        fadeOut.stop()
        message.text = msg
        if (!visible)
            opacity = 0
        visible = true
        fadeIn.restart()
        hideTimer.restart()
    }

    Connections {
        target: uiSignalsBridge
        function onShowNotification(msg) { root.showText(msg) }
        function onShowDeviceNotification(deviceMsg, multiDeviceMsg) {
            if (root.currentPage === 0)
                return
            root.showText(root.visible ? multiDeviceMsg : deviceMsg)
        }
    }

    NumberAnimation { id: fadeIn; target: root; property: "opacity"; to: 1; duration: 500 }
    NumberAnimation {
        id: fadeOut
        target: root
        property: "opacity"
        to: 0
        duration: 500
        onFinished: root.visible = false
    }
    Timer {
        id: hideTimer
        interval: 10000
        onTriggered: { fadeIn.stop(); fadeOut.restart() }
    }

    TextIvra {
        id: message
        objectName: "newDeviceNotificationText"
        anchors.left: parent.left
        anchors.leftMargin: Globals.marginSmall
        anchors.verticalCenter: parent.verticalCenter
        bold: true
        weight: Font.Medium
        textColor: "#1a1d1f"
    }
    ImageButton {
        id: closeButton
        objectName: "newDeviceNotificationClose"
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginSmall
        anchors.verticalCenter: parent.verticalCenter
        size: Globals.iconSizeSmall
        imageSource: "qrc:/Icons/close-x-light.png"
        toolTipText: qsTranslate("NewDeviceNotification", "Close")
        onClicked: {
            hideTimer.stop()
            fadeIn.stop()
            fadeOut.duration = 250
            fadeOut.restart()
        }
    }
}
