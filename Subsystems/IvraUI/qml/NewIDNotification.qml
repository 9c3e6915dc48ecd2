import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The "New" badge beside a freshly made Device ID: shown for three seconds, faded out in half a second, and
// then the bridge is told it went.
Rectangle {
    id: root
    objectName: "newIdNotification"
    property bool shown: uiSignalsBridge.showNewDeviceIDNotification
    visible: shown
    width: row.width + 2 * Globals.marginNormal
    height: 25 * Globals.displayScale
    radius: height / 2
    color: "#1e814d"
    opacity: 1
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    onShownChanged: shown ? restart() : fade.stop()
    Component.onCompleted: if (shown) restart()

    function restart() {
        fade.stop()
        opacity = 1
        fade.start()
    }

    SequentialAnimation {
        id: fade
        PauseAnimation { duration: 3000 }
        NumberAnimation { target: root; property: "opacity"; to: 0; duration: 500 }
        ScriptAction { script: uiSignalsBridge.updateNewDeviceIDNotificationVisibility() }
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: Globals.marginSmall
        Image {
            width: Globals.iconSizeSmall
            height: width
            anchors.verticalCenter: parent.verticalCenter
            sourceSize: Qt.size(width, height)
            source: "qrc:/Icons/star-" + Colors.theme + ".png"
        }
        TextIvra {
            id: label
            text: qsTranslate("NewIDNotification", "New")
            textColor: "#ffffff"
            bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
