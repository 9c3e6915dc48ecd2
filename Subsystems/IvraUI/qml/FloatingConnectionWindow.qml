import QtQuick 2.15
import QtQuick.Window 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Floats at the top of the screen while someone watches or controls this PC with an access code: who,
// how, and Disconnect. Dragged by any point but the button.
Window {
    id: root
    objectName: "floatingConnectionWindow"
    title: qsTranslate("FloatingConnectionWindow", "Floating Window")
    visible: false
    color: "transparent"
    flags: Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.Tool
    height: 60 * Globals.displayScale
    width: Math.max(connectedTo.implicitWidth, connectionType.implicitWidth) + disconnect.width
           + 4 * Globals.marginNormal

    // The connect-with-code connection this window stands for: the newest such row of the host models.
    property string connectionID: ""
    Repeater {
        id: rows
        model: hostConnectionProperties
        delegate: Item {
            readonly property string cwcID: model.isConnectWithCode ? model.connectionID : ""
            onCwcIDChanged: root.findConnection()
            Component.onCompleted: root.findConnection()
            Component.onDestruction: Qt.callLater(root.findConnection)
        }
    }
    function findConnection() {
        var id = ""
        for (var i = rows.count - 1; i >= 0; --i) {
            var row = rows.itemAt(i)
            if (row && row.cwcID !== "")
                id = row.cwcID
        }
        connectionID = id
    }

    Rectangle {
        anchors.fill: parent
        color: Colors.popupBackground
        border.color: Colors.popupBorder
        border.width: Globals.borderWidthNormal
        radius: Globals.radiusNormal

        MouseArea {
            anchors.fill: parent
            onPressed: root.startSystemMove()
        }
        TextIvra {
            id: connectedTo
            objectName: "connectedToText"
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.margins: Globals.marginNormal
            text: qsTranslate("FloatingConnectionWindow", "Connected To:") + " " + uiSignalsBridge.cwcConnectedDevice
            fontSize: Globals.fontSizeS
            weight: Font.Light
        }
        TextIvra {
            id: connectionType
            objectName: "connectionTypeText"
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            anchors.margins: Globals.marginNormal
            text: qsTranslate("FloatingConnectionWindow", "Connection Type:") + " " + uiSignalsBridge.cwcConnectionType
            fontSize: Globals.fontSizeS
            weight: Font.Light
        }
        ButtonDisconnect {
            id: disconnect
            objectName: "floatingDisconnectButton"
            anchors.right: parent.right
            anchors.rightMargin: Globals.marginNormal
            anchors.verticalCenter: parent.verticalCenter
            minimumWidth: 160 * Globals.displayScale
            onClicked: uiSignalsBridge.disconnect(root.connectionID)
        }
    }
}
