import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Installs the USB driver for an Android device the user picks from the devices the controller found.
Item {
    id: root
    objectName: "androidInstallerRoot"
    property alias deviceList: list
    property alias vendorFilter: filterBox
    // Asks the main window for the settings page.
    signal showSettings()

    // Shown, the page asks for the devices on the bus now (with the box's filter); a hidden page keeps no
    // choice: a later install needs a new one.
    onVisibleChanged: {
        if (visible)
            uiSignalsBridge.androidFilterCheckedChanged(filterBox.checked)
        else
            clearSelection()
    }
    function clearSelection() {
        list.checkedIndex = -1
        uiSignalsBridge.selectedAndroidDevice = ""
    }

    TextIvra {
        id: header
        x: Globals.marginLarge
        y: Globals.marginLarge
        text: qsTranslate("AndroidDriverInstaller", "Android Driver Installer")
        fontSize: Globals.fontSizeXXXL
        bold: true
    }
    TextIvra {
        id: intro
        anchors.left: header.left
        anchors.top: header.bottom
        anchors.topMargin: Globals.marginSmall
        width: root.width - 2 * Globals.marginLarge
        text: qsTranslate("AndroidDriverInstaller", "Make sure your Android device is connected on USB and then select it from list below.\nWARNING:  This will replace the driver for the selected USB device, so make sure it is your Android device.")
        fontSize: Globals.fontSizeS
        wrap: true
    }

    Rectangle {
        id: frame
        anchors.left: header.left
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        anchors.top: intro.bottom
        anchors.topMargin: Globals.marginNormal
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Globals.marginLarge
        color: "transparent"
        radius: Globals.radiusNormal
        border.width: Globals.borderWidthNormal
        border.color: Colors.isLightTheme ? "#44cdcdcd" : Colors.popupBorder

        Rectangle {
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: panel.left
            anchors.margins: Globals.marginNormal
            color: "transparent"
            border.width: Globals.borderWidthNormal
            border.color: Colors.isLightTheme ? "#b3b6b9" : "#6f767e"

            ListView {
                id: list
                objectName: "androidDeviceList"
                property int checkedIndex: -1
                anchors.fill: parent
                anchors.margins: Globals.borderWidthNormal
                clip: true
                model: uiSignalsBridge.androidDevices
                ScrollBar.vertical: ScrollBar {}
                // From the keyboard: Tab reaches the list, Up/Down move the marked row, Space or Return
                // checks it (or unchecks it when it is the checked one).
                activeFocusOnTab: true
                keyNavigationEnabled: true
                Accessible.role: Accessible.List
                Accessible.name: qsTranslate("AndroidDriverInstaller", "USB devices")
                function toggle(i) {
                    if (i >= 0 && i < count)
                        checkedIndex = checkedIndex === i ? -1 : i
                }
                Keys.onSpacePressed: toggle(currentIndex)
                Keys.onReturnPressed: toggle(currentIndex)
                Keys.onEnterPressed: toggle(currentIndex)
                // A new list from the controller holds other rows: the old choice no longer applies.
                onModelChanged: root.clearSelection()
                onCheckedIndexChanged: uiSignalsBridge.selectedAndroidDevice =
                                       checkedIndex >= 0 && checkedIndex < count ? model[checkedIndex] : ""
                delegate: Rectangle {
                    width: list.width
                    height: Math.round(Globals.fontSizeS * 1.2) + Globals.marginSmall
                    readonly property bool checked: list.checkedIndex === index
                    readonly property bool current: ListView.isCurrentItem
                    color: checked ? Colors.primaryColor : (hover.containsMouse ? Colors.primaryHoverColor : "transparent")
                    Accessible.role: Accessible.ListItem
                    Accessible.name: modelData
                    Accessible.checkable: true
                    Accessible.checked: checked
                    Accessible.onToggleAction: list.toggle(index)
                    Accessible.onPressAction: list.toggle(index)
                    TextIvra {
                        x: Globals.marginSmall
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 2 * Globals.marginSmall
                        text: modelData
                        fontSize: Globals.fontSizeS
                        elide: Text.ElideRight
                        elisionAllowed: true  // a device's name and hardware id, of any length
                        textColor: parent.checked ? "#ffffff" : Colors.defaultTextColor
                    }
                    MouseArea {
                        id: hover
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: {
                            list.currentIndex = index
                            list.toggle(index)
                        }
                    }
                    FocusMark {
                        objectName: "androidDeviceFocusMark"
                        shown: list.activeFocus && parent.current
                        anchors.margins: 0
                    }
                }
            }
        }

        Rectangle {
            id: panel
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.margins: Globals.marginNormal
            width: 270 * Globals.displayScale
            color: Colors.isLightTheme ? "#FFFFFF" : "#272b30"
            radius: Globals.radiusNormal

            Column {
                x: Globals.marginNormal
                y: Globals.marginNormal
                width: parent.width - 2 * Globals.marginNormal
                spacing: Globals.marginNormal
                PrimaryButton {
                    objectName: "installUsbDriverButton"
                    width: parent.width
                    text: qsTranslate("AndroidDriverInstaller", "Install USB Driver")
                    // Without a chosen device there is nothing to install the driver for.
                    enabled: uiSignalsBridge.selectedAndroidDevice !== ""
                    onClicked: uiSignalsBridge.androidUSBButtonClicked()
                }
                CheckboxIvra {
                    id: filterBox
                    objectName: "androidVendorFilter"
                    width: parent.width
                    checked: true
                    text: qsTranslate("AndroidDriverInstaller", "Show devices only from known Android vendors")
                    textSize: Globals.fontSizeXS
                    textBold: false
                    onClicked: uiSignalsBridge.androidFilterCheckedChanged(checked)
                }
                TextIvra {
                    width: parent.width
                    text: qsTranslate("AndroidDriverInstaller", "NOTE: If your device does not appear, it may not be compatible with a USB connection. Please use wireless.")
                    fontSize: Globals.fontSizeXS
                    weight: Font.Medium
                    wrap: true
                }
            }
            SecondaryButton {
                objectName: "backToSettingsButton"
                anchors.bottom: parent.bottom
                anchors.bottomMargin: Globals.marginNormal
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width - 2 * Globals.marginNormal
                text: qsTranslate("AndroidDriverInstaller", "Back to Settings")
                onClicked: root.showSettings()
            }
        }
    }
}
