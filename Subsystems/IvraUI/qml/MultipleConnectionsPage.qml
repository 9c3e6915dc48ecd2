import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Every live connection of this PC, as host or as viewer, one expandable row each, and under them the
// account's other devices.
Item {
    id: root
    objectName: "connectionsPageContent"
    property bool showAddDevicePage: false
    readonly property bool showNoDevices: uiSignalsBridge.noDevicesShownYet && !showAddDevicePage
    readonly property bool showDeviceList: !showAddDevicePage
    property bool showMyDevicesBanner: true
    property bool showNewDeviceButton: false
    Accessible.role: Accessible.Pane
    Accessible.name: title.text

    Connections {
        target: uiSignalsBridge
        function onIsConnectionStartingChanged() {
            progress.restart()
            // The main window's pane (of the context the main window loads this page in) shows this page.
            if (uiSignalsBridge.isConnectionStarting && typeof navigationPane !== "undefined")
                navigationPane.currentPage = 4
        }
    }

    TextIvra {
        id: title
        x: Globals.marginLarge
        y: Globals.marginLarge
        text: qsTranslate("ConnectDevicesPage", "My Devices")
        fontSize: Globals.fontSizeXXXL
        bold: true
    }
    TextIvra {
        id: subtitle
        anchors.left: title.left
        anchors.top: title.bottom
        anchors.topMargin: Globals.marginSmall
        text: qsTranslate("ConnectDevicesPage", "Connect to devices that are logged in with your email")
        textColor: Colors.disabledTextColor
    }
    NewDeviceButton {
        visible: root.showNewDeviceButton
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        anchors.verticalCenter: title.verticalCenter
    }
    Line {
        id: line
        anchors.left: title.left
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        anchors.top: subtitle.bottom
        anchors.topMargin: Globals.marginNormal
    }

    Column {
        id: starting
        objectName: "connectingIndicator"
        visible: uiSignalsBridge.isConnectionStarting
        anchors.left: title.left
        anchors.top: line.bottom
        anchors.topMargin: Globals.marginLarge
        spacing: Globals.marginNormal
        TextIvra {
            text: qsTranslate("ConnectionPage", "Connecting...")
            weight: Font.ExtraBold
            fontSize: Globals.fontSizeL
        }
        ProgressBar {
            id: bar
            width: 300 * Globals.displayScale
            from: 0
            to: 1
            NumberAnimation on value {
                id: progress
                from: 0
                to: 1
                duration: 4000
                loops: Animation.Infinite
                // Only while it is seen: a running animation wakes the GUI thread 60 times a second.
                running: starting.visible && root.visible && root.Window.visibility !== Window.Hidden
            }
        }
    }

    NoDevicesState {
        visible: root.showNoDevices
        anchors.left: title.left
        anchors.right: line.right
        anchors.top: line.bottom
        anchors.topMargin: Globals.marginLarge
        anchors.bottom: parent.bottom
    }

    Flickable {
        id: list
        objectName: "connectionList"
        visible: root.showDeviceList
        anchors.left: title.left
        anchors.right: line.right
        anchors.top: (starting.visible ? starting : line).bottom
        anchors.topMargin: Globals.marginLarge
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Globals.marginLarge
        clip: true
        contentHeight: rows.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        // Host rows, then viewer rows, in one column.
        Column {
            id: rows
            width: list.width - Globals.marginLarge
            spacing: Globals.marginNormal
            Column {
                objectName: "hostRows"
                visible: uiSignalsBridge.hasActiveHostConnections
                width: parent.width
                spacing: Globals.marginNormal
                Repeater {
                    model: hostConnectionProperties
                    delegate: MultipleConnectionsPageItem {
                        width: rows.width
                        connectionID: model.connectionID; name: model.name; clientType: model.clientType
                        isUSB: model.isUSB; isHost: model.isHost; isMirrored: model.isMirrored
                        isExtended: model.isExtended; isKMS: model.isKMS; isFileTransferOnly: model.isFileTransferOnly
                        isConnectWithCode: model.isConnectWithCode; showScreenSelection: model.showScreenSelection
                    }
                }
            }
            Column {
                objectName: "clientRows"
                visible: uiSignalsBridge.hasActiveClientConnections
                width: parent.width
                spacing: Globals.marginNormal
                Repeater {
                    model: clientConnectionProperties
                    delegate: MultipleConnectionsPageItem {
                        width: rows.width
                        connectionID: model.connectionID; name: model.name; clientType: model.clientType
                        isUSB: model.isUSB; isHost: model.isHost; isMirrored: model.isMirrored
                        isExtended: model.isExtended; isKMS: model.isKMS; isFileTransferOnly: model.isFileTransferOnly
                        isConnectWithCode: model.isConnectWithCode; showScreenSelection: model.showScreenSelection
                    }
                }
            }
            // The account's other devices stay listed while connections run, to start another one.
            AccountDeviceCards {
                objectName: "accountDevices"
                visible: count > 0
                width: parent.width
                includeCompanions: false
            }
        }
    }
}
