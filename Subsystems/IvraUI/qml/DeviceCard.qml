import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// One device the user can connect to, with the kinds of connection it supports.
Rectangle {
    id: root
    property string name: ""
    property string nickname: ""
    property string description: ""
    property string os: ""
    property string uuid: ""
    property string type: "morva"
    property string ipAddress: ""
    property string imageColor: "#6bb1e3"
    property int imageIndex: 0
    property bool hasFileTransfer: false
    property bool hasKMS: false

    readonly property string displayName: nickname !== "" ? nickname : name
    readonly property bool isMorva: type === "morva"
    readonly property bool showFileTransfer: Globals.isFileTransferEnabled && hasFileTransfer && !isMorva
    readonly property bool showKMS: Globals.isKMSEnabled && hasKMS && !isMorva
    readonly property bool showOptions: !(isMorva && !uiSignalsBridge.checkboxEnableIvraMorva)
    readonly property bool showMorvaConnect: isMorva && uiSignalsBridge.checkboxEnableIvraMorva
                                             && uiSignalsBridge.enableMorvaFromFeatureFlag
                                             && !uiSignalsBridge.registryIvraMorvaDisabled
    readonly property int optionCount: (showFileTransfer ? 1 : 0) + (showKMS ? 1 : 0)

    width: (optionCount === 2 ? 324 : optionCount === 1 ? 254 : 190) * Globals.displayScale
    height: 284 * Globals.displayScale
    radius: Globals.radiusNormal
    color: Colors.isLightTheme ? "#ffffff" : "#1A1E1E"
    Accessible.role: Accessible.Grouping
    Accessible.name: displayName

    TextIvra {
        id: title
        objectName: "cardTitle"
        anchors.left: parent.left
        anchors.right: safeIcon.left
        anchors.top: parent.top
        anchors.margins: Globals.marginNormal
        text: root.displayName
        fontSize: Globals.fontSizeXL
        weight: Font.DemiBold
        elide: Text.ElideRight
        elisionAllowed: true  // a nickname of any length, whole in its tooltip
        MouseArea {
            id: titleArea
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.NoButton
        }
        PlainToolTip {
            visible: titleArea.containsMouse
            text: root.displayName
        }
    }
    TextIvra {
        id: subtitle
        anchors.left: title.left
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginNormal
        anchors.top: title.bottom
        anchors.topMargin: Globals.marginXS
        text: root.description
        fontSize: Globals.fontSizeS
        textColor: Colors.disabledTextColor
        elide: Text.ElideRight
    }
    Image {
        id: safeIcon
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Globals.marginNormal
        width: Globals.iconSize
        height: Globals.iconSize
        sourceSize: Qt.size(width * 2, height * 2)
        source: "qrc:/Icons/deviceSafe-" + Colors.theme + ".png"
    }

    Rectangle {
        id: band
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: subtitle.bottom
        anchors.topMargin: Globals.marginLarge
        height: 80 * Globals.displayScale
        color: root.imageColor
        Image {
            id: picture
            objectName: "devicePicture"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.verticalCenter
            height: parent.height * 0.75
            width: height * 4 / 3
            fillMode: Image.PreserveAspectFit
            sourceSize: Qt.size(width * 2, height * 2)
            source: "qrc:/Images/DeviceCard/device-" + root.type + "-" + root.imageIndex + ".png"
            onStatusChanged: if (status === Image.Error) source = "qrc:/Images/DeviceCard/device-morva-0.png"
        }
    }

    Row {
        id: options
        objectName: "cardOptions"
        visible: root.showOptions
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: band.bottom
        anchors.topMargin: root.optionCount > 0 ? Globals.marginLarge : Globals.marginLarge + Globals.marginNormal
        spacing: Globals.marginNormal

        ConnectionOption {
            objectName: "extendOption"
            visible: !root.isMorva
            label: qsTranslate("DeviceCard", "Extend")
            imageSource: "qrc:/Images/DeviceCard/extend"
            showTooltip: true
            tooltipText: qsTranslate("DeviceCard", "Use this device as an extra screen for '%1'").arg(root.displayName)
            onClicked: uiSignalsBridge.startExtendConnection(root.uuid)
        }
        ConnectionOption {
            objectName: "mirrorOption"
            visible: !root.isMorva
            label: qsTranslate("DeviceCard", "Mirror")
            imageSource: "qrc:/Images/DeviceCard/mirror"
            iconWidth: Globals.iconSizeLarge * 0.8
            iconHeight: Globals.iconSizeLarge * 0.8
            showTooltip: true
            tooltipText: qsTranslate("DeviceCard", "View and control '%1'").arg(root.displayName)
            onClicked: uiSignalsBridge.startMirrorConnection(root.uuid)
        }
        ConnectionOption {
            objectName: "fileTransferOption"
            visible: root.showFileTransfer
            label: qsTranslate("DeviceCard", "File") + "\n" + qsTranslate("DeviceCard", "Transfer")
            imageSource: "qrc:/Images/DeviceCard/fileTransfer"
            showTooltip: true
            tooltipText: qsTranslate("DeviceCard", "Transfer files between '%1' and this device").arg(root.displayName)
            onClicked: uiSignalsBridge.startFileTransferConnection(root.uuid)
        }
        ConnectionOption {
            objectName: "kmsOption"
            visible: root.showKMS
            label: qsTranslate("DeviceCard", "Keyboard") + "\n" + qsTranslate("DeviceCard", "Mouse")
            imageSource: "qrc:/Images/DeviceCard/kms"
            showTooltip: true
            tooltipText: qsTranslate("DeviceCard", "Control '%1' with the mouse and keyboard connected to this device")
                         .arg(root.displayName)
            onClicked: uiSignalsBridge.startKMSConnection(root.uuid)
        }
        ConnectionOption {
            objectName: "morvaConnectOption"
            visible: root.showMorvaConnect
            label: qsTranslate("DeviceCard", "Connect")
            imageSource: "qrc:/Images/DeviceCard/extend"
            onClicked: uiSignalsBridge.startMorvaConnection(root.uuid)
        }
    }

    TextIvra {
        objectName: "connectFromDeviceText"
        visible: root.isMorva && !root.showMorvaConnect
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: band.bottom
        anchors.margins: Globals.marginLarge
        horizontalAlignment: Text.AlignHCenter
        wrap: true
        // One sentence for the translators, the system's name in it.
        text: qsTranslate("DeviceCard", "Please connect from your %1 device").arg(root.os.trim()).replace(/  +/g, " ")
    }
}
