import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// "My Devices": one card per device of the account and per wireless companion device, the "New Device"
// button and, while there are none, how to add one.
Item {
    id: root
    objectName: "devicesPageContent"
    property bool showAddDevicePage: false
    readonly property bool showNoDevices: cards.count === 0 && !showAddDevicePage
    readonly property bool showDeviceList: !showAddDevicePage
    Accessible.role: Accessible.Pane
    Accessible.name: title.text

    Connections {
        target: uiSignalsBridge
        function onIsUserSignedInChanged() {
            if (!uiSignalsBridge.isUserSignedIn)
                root.showAddDevicePage = false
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
        anchors.right: newDevice.left
        anchors.rightMargin: Globals.marginNormal
        text: qsTranslate("ConnectDevicesPage", "Connect to devices that are logged in with your email")
        wrap: true
        textColor: Colors.disabledTextColor
    }
    NewDeviceButton {
        id: newDevice
        objectName: "newDeviceButton"
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        anchors.verticalCenter: title.verticalCenter
        onClicked: {
            addDevicePage.active = true
            root.showAddDevicePage = true
        }
    }
    Line {
        id: line
        anchors.left: title.left
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        anchors.top: subtitle.bottom
        anchors.topMargin: Globals.marginNormal
    }

    Item {
        id: content
        anchors.left: title.left
        anchors.right: line.right
        anchors.top: line.bottom
        anchors.topMargin: Globals.marginLarge
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Globals.marginLarge

        NoDevicesState {
            id: emptyState
            visible: root.showNoDevices
            anchors.fill: parent
            arrowRightMargin: newDevice.width / 2
        }

        Flickable {
            id: list
            objectName: "deviceList"
            visible: root.showDeviceList && !root.showNoDevices
            anchors.fill: parent
            clip: true
            contentWidth: width
            contentHeight: cards.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            AccountDeviceCards {
                id: cards
                width: list.width - Globals.marginLarge
            }
        }

        // Made on the first "New Device" and kept, so the page keeps its state while hidden.
        Loader {
            id: addDevicePage
            objectName: "addDevicePageLoader"
            anchors.fill: parent
            active: false
            visible: root.showAddDevicePage
            source: "AddDevicePage.qml"
            Connections {
                target: addDevicePage.item
                ignoreUnknownSignals: true
                function onClosePage() { root.showAddDevicePage = false }
            }
        }
    }
}
