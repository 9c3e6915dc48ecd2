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
    readonly property bool showNoDevices: myDevices.count === 0 && morvaDevices.count === 0 && !showAddDevicePage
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

        Item {
            id: emptyState
            objectName: "noDevicesState"
            visible: root.showNoDevices
            anchors.fill: parent

            Image {
                id: arrow
                width: 60 * Globals.displayScale
                height: width
                sourceSize: Qt.size(width * 2, height * 2)
                anchors.right: parent.right
                anchors.rightMargin: newDevice.width / 2
                anchors.top: parent.top
                anchors.topMargin: -Globals.marginNormal
                mirror: true
                source: "qrc:/Images/NoDevices/arrow-" + Colors.theme + ".png"
            }
            TextIvra {
                id: addText
                anchors.right: arrow.left
                anchors.rightMargin: Globals.marginSmall
                anchors.top: arrow.verticalCenter
                text: qsTranslate("NoDevicesPage", "Please add a new device")
                fontSize: Globals.fontSizeL
                weight: Font.ExtraBold
            }
            Image {
                id: blank
                width: 188 * Globals.displayScale
                height: 185 * Globals.displayScale
                sourceSize: Qt.size(width * 2, height * 2)
                anchors.left: parent.left
                anchors.top: addText.bottom
                anchors.topMargin: Globals.marginLarge
                source: "qrc:/Images/NoDevices/blank-device-" + Colors.theme + ".png"
            }
            TextIvra {
                id: orText
                anchors.left: blank.right
                anchors.leftMargin: Globals.marginLarge * 2
                anchors.verticalCenter: blank.verticalCenter
                text: qsTranslate("NoDevicesPage", "OR")
                fontSize: Globals.fontSizeL
                textColor: Colors.disabledTextColor
                weight: Font.ExtraBold
            }
            TextIvra {
                anchors.left: orText.right
                anchors.leftMargin: Globals.marginLarge * 2
                anchors.bottom: blank.bottom
                width: blank.width
                text: qsTranslate("NoDevicesPage",
                                  "Make sure your other devices have Ivra open and are signed in to the Ivra app")
                fontSize: Globals.fontSizeL
                weight: Font.ExtraBold
                wrap: true
            }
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

            Flow {
                id: cards
                width: list.width - Globals.marginLarge
                spacing: Globals.marginLarge
                Repeater {
                    id: myDevices
                    model: myDevicesModel
                    delegate: DeviceCard {
                        name: model.name; nickname: model.nickname; description: model.description; os: model.os
                        uuid: model.uuid; type: model.type; ipAddress: model.ipAddress
                        imageColor: model.imageColor; imageIndex: model.imageIndex
                        hasFileTransfer: model.hasFileTransfer; hasKMS: model.hasKMS
                    }
                }
                Repeater {
                    id: morvaDevices
                    model: morvaDevicesModel
                    delegate: DeviceCard {
                        name: model.name; nickname: model.nickname; description: model.description; os: model.os
                        uuid: model.uuid; type: model.type; ipAddress: model.ipAddress
                        imageColor: model.imageColor; imageIndex: model.imageIndex
                        hasFileTransfer: model.hasFileTransfer; hasKMS: model.hasKMS
                    }
                }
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
