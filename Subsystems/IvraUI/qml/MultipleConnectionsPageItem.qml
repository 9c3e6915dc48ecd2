import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// One live connection: the device, its state and Disconnect; expanded, its settings and statistics.
Rectangle {
    id: root
    property string connectionID: ""
    property string name: ""
    property int clientType: 0
    property bool isUSB: false
    property bool isHost: false
    property bool isMirrored: false
    property bool isExtended: false
    property bool isKMS: false
    property bool isFileTransferOnly: false
    property bool isConnectWithCode: false
    property bool showScreenSelection: false

    // Looked up by id again whenever a model gains or loses a row (the statistics and display settings of a
    // connection arrive after it started); null when no model holds the connection (any more).
    property int lookups: 0
    readonly property var properties: lookups >= 0 && connectionID !== ""
                                      ? uiSignalsBridge.getConnectionProperties(connectionID) : null
    readonly property var statistics: lookups >= 0 && connectionID !== ""
                                      ? uiSignalsBridge.getConnectionStatistics(connectionID) : null
    readonly property var displaySettings: lookups >= 0 && connectionID !== ""
                                           ? uiSignalsBridge.getConnectionDisplaySettings(connectionID) : null
    Repeater {
        model: [hostConnectionStatistics, clientConnectionStatistics, hostConnectionDisplaySettings,
                clientConnectionDisplaySettings, hostConnectionProperties, clientConnectionProperties]
        delegate: Item {
            Connections {
                target: modelData
                function onRowsInserted() { root.lookups++ }
                function onRowsRemoved() { root.lookups++ }
            }
        }
    }
    readonly property int collapsedHeight: 3 * 24 * Globals.displayScale
    property int expandedHeight: 0
    readonly property bool expanded: height !== collapsedHeight
    property string statusText: ""

    height: collapsedHeight
    radius: Globals.radiusNormal
    color: Colors.connectionBackground
    border.color: Colors.lineColor
    border.width: Globals.borderWidthNormal
    clip: true
    Accessible.role: Accessible.Grouping
    Accessible.name: name

    function toggle() { height = expanded ? collapsedHeight : expandedHeight }
    function refreshStatus() { statusText = properties ? uiSignalsBridge.getConnectionStatusString(properties) : "" }
    function refreshHeight() {
        expandedHeight = (properties ? uiSignalsBridge.getExpandedContainerHeight(properties) : 0) * Globals.displayScale
        if (expanded) {
            toggle()
            toggle()
        }
    }
    Component.onCompleted: { refreshStatus(); refreshHeight() }
    onIsMirroredChanged: { refreshStatus(); refreshHeight() }
    onIsExtendedChanged: { refreshStatus(); refreshHeight() }
    onShowScreenSelectionChanged: { refreshStatus(); refreshHeight() }
    onIsFileTransferOnlyChanged: { refreshStatus(); refreshHeight() }
    onIsHostChanged: refreshHeight()
    onIsKMSChanged: refreshHeight()
    onPropertiesChanged: { refreshStatus(); refreshHeight() }

    Connections {
        target: uiSignalsBridge
        function onExpandConnectionItem(id) { if (id === root.connectionID && !root.expanded) root.toggle() }
        function onCollapseConnectionItem(id) { if (id === root.connectionID && root.expanded) root.toggle() }
    }

    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: root.collapsedHeight

        Image {
            id: deviceImage
            anchors.left: parent.left
            anchors.leftMargin: Globals.marginNormal
            anchors.verticalCenter: parent.verticalCenter
            width: 42 * Globals.displayScale
            height: width
            fillMode: Image.PreserveAspectFit
            sourceSize: Qt.size(width * 2, height * 2)
            source: uiSignalsBridge.getClientTypeImageIcon(root.clientType)
        }
        Column {
            anchors.left: deviceImage.right
            anchors.leftMargin: Globals.marginNormal
            anchors.right: buttons.left
            anchors.rightMargin: Globals.marginNormal
            anchors.verticalCenter: parent.verticalCenter
            TextIvra {
                objectName: "connectionName"
                width: parent.width
                text: root.name
                fontSize: Globals.fontSizeL
                bold: true
                elide: Text.ElideRight
                elisionAllowed: true  // the peer's name, of any length
            }
            TextIvra {
                objectName: "connectionStatus"
                width: parent.width
                text: root.statusText
                fontSize: Globals.fontSizeS
                textColor: Colors.disabledTextColor
                elide: Text.ElideRight
            }
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: Globals.marginNormal
            anchors.verticalCenter: parent.verticalCenter
            spacing: Globals.marginNormal
            ButtonDisconnect {
                objectName: "disconnectButton"
                visible: !root.isUSB
                width: 118 * Globals.displayScale
                height: 42 * Globals.displayScale
                anchors.verticalCenter: parent.verticalCenter
                onClicked: uiSignalsBridge.disconnect(root.connectionID)
            }
            Rectangle {
                width: 1
                height: 42 * Globals.displayScale
                color: Colors.lineColor
            }
            ImageButton {
                objectName: "settingsToggle"
                anchors.verticalCenter: parent.verticalCenter
                size: 28 * Globals.displayScale
                imageSource: "qrc:/Icons/multiple-Connections-Setting-Icon-" + Colors.theme + ".png"
                toolTipText: qsTranslate("ConnectionPage", "Settings")
                onClicked: root.toggle()
                onDoubleClicked: root.toggle()
            }
        }
    }
    Line {
        visible: root.expanded
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
    }
    ConnectionPageItemSettings {
        objectName: "connectionSettings"
        visible: root.expanded
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        anchors.margins: Globals.borderWidthNormal
        connectionID: root.connectionID
        isHost: root.isHost
        isMirrored: root.isMirrored
        isExtended: root.isExtended
        isKMS: root.isKMS
        isFileTransferOnly: root.isFileTransferOnly
        isConnectWithCode: root.isConnectWithCode
        showScreenSelection: root.showScreenSelection
        properties: root.properties
        statistics: root.statistics
        displaySettings: root.displaySettings
    }
}
