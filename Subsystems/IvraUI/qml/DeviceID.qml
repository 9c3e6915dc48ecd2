import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// This computer's Device ID in its box (green while the "New" badge shows), its copy button, and the link
// that asks for a new ID.
Column {
    id: root
    objectName: "deviceIdBox"
    property string deviceID: uiSignalsBridge.deviceID_ConnectWithCodeDeviceID
    property bool isNew: uiSignalsBridge.showNewDeviceIDNotification
    spacing: Globals.marginSmall
    width: 200 * Globals.displayScale

    Rectangle {
        id: box
        objectName: "deviceIdBackground"
        width: 200 * Globals.displayScale
        height: 70 * Globals.displayScale
        radius: Globals.radiusNormal
        color: root.isNew ? "#98ebbf" : "#cbe7f6"

        Row {
            id: heading
            x: Globals.marginNormal
            y: Globals.marginNormal
            spacing: Globals.marginSmall
            TextIvra {
                text: qsTranslate("DeviceID", "This Device's ID")
                fontSize: Globals.fontSizeL
                weight: Font.Light
                textColor: "#404d61"
            }
            Image {
                id: info
                objectName: "deviceIdInfo"
                width: Globals.iconSizeSmall
                height: width
                anchors.verticalCenter: parent.verticalCenter
                sourceSize: Qt.size(width, height)
                source: "qrc:/Icons/info-light.png"
                activeFocusOnTab: true
                Accessible.role: Accessible.StaticText
                Accessible.name: infoTip.text
                MouseArea { id: infoMouse; anchors.fill: parent; hoverEnabled: true }
                PlainToolTip {
                    id: infoTip
                    visible: infoMouse.containsMouse || info.activeFocus
                    width: 260 * Globals.displayScale
                    text: qsTranslate("DeviceID", "The Device ID is a number used to identify this device. It can be used with an access code to connect to this device.")
                    contentItem: TextIvra {
                        text: infoTip.text
                        wrap: true
                        fontSize: Globals.fontSizeS
                        textColor: Colors.isLightTheme ? "#404d61" : "#fcfcfc"
                    }
                }
                FocusMark { onLightBox: true }  // the box is light in both themes
            }
        }
        TextIvra {
            objectName: "deviceIdText"
            x: Globals.marginNormal
            anchors.top: heading.bottom
            anchors.topMargin: Globals.marginSmall
            // Until the ID arrives, the box says that it is being fetched.
            text: root.deviceID !== "" ? root.deviceID : qsTranslate("DeviceID", "Getting the ID\u2026")
            fontSize: root.deviceID !== "" ? Globals.fontSizeXL : Globals.fontSizeM
            bold: root.deviceID !== ""
            italic: root.deviceID === ""
            textColor: root.deviceID !== "" ? "#1a1d1f" : "#404d61"
        }
        CopyButton {
            id: copy
            objectName: "deviceIdCopy"
            anchors.right: parent.right
            anchors.rightMargin: Globals.marginNormal
            anchors.verticalCenter: parent.verticalCenter
            value: root.deviceID.replace(/\s/g, "")
            theme: "light"  // the box keeps its light colours in both themes
            visible: root.deviceID !== ""
        }
    }

    ClickableText {
        objectName: "regenerateDeviceId"
        text: qsTranslate("DeviceID", "Regenerate Device ID")
        onTextClicked: uiSignalsBridge.regenerateIdClicked()
    }
}
