import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// How to bring another device in: pick its type, then copy the download link or scan the QR code.
Item {
    id: root
    objectName: "addDevicePageRoot"
    property string deviceType: ""
    property string deviceString: ""
    readonly property bool desktop: deviceType === "windows" || deviceType === "mac" || deviceType === "chromebook"
    readonly property bool mobile: deviceType === "ios" || deviceType === "android"
    signal closePage()

    function linkFor(type) {
        switch (type) {
        case "windows": return Globals.updateHostUrl + "/latestWindows"
        case "mac": return Globals.updateHostUrl + "/AppleSilicon"
        case "ios": return Globals.appStorePageUrl.arg(uiSignalsBridge.appStoreCountryCode.toLowerCase())
        case "android":
        case "chromebook":
            return Globals.googlePlayPageUrl + "?id=" + Globals.androidPackage
                   + "&hl=" + encodeURIComponent(uiSignalsBridge.appStoreLanguageCode)
                   + "&gl=" + encodeURIComponent(uiSignalsBridge.appStoreCountryCode)
        }
        return ""
    }
    readonly property string link: linkFor(deviceType)
    readonly property string olderMacLink: Globals.downloadHostUrl + "/Mac/2_4/ivra-2-4-7-1.zip"

    // QML reaches the clipboard through a text edit: set, select, copy.
    TextEdit { id: clipboard; visible: false }
    function copyToClipboard(text) {
        clipboard.text = text
        clipboard.selectAll()
        clipboard.copy()
    }

    Column {
        id: header
        x: Globals.marginLarge
        y: Globals.marginLarge
        spacing: Globals.marginSmall
        TextIvra {
            text: qsTranslate("AddDevicePage", "Set up a Ivra device")
            fontSize: Globals.fontSizeXXXL
            weight: Font.ExtraBold
        }
        TextIvra {
            text: qsTranslate("AddDevicePage", "Ivra has to be installed on two devices in order to connect them")
            textColor: Colors.disabledTextColor
        }
    }

    Rectangle {
        id: panel
        anchors.top: header.bottom
        anchors.topMargin: Globals.marginNormal
        anchors.left: parent.left
        anchors.leftMargin: Globals.marginLarge
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Globals.marginLarge
        color: Colors.popupBackground
        radius: Globals.radiusNormal

        ImageButton {
            objectName: "addDeviceCloseButton"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: Globals.marginNormal
            iconBase: "close-x"
            toolTipText: qsTranslate("AddDevicePage", "Close")
            onClicked: {
                root.deviceType = ""
                root.deviceString = ""
                root.closePage()
            }
        }

        Column {
            x: Globals.marginLarge
            y: Globals.marginLarge
            width: parent.width - 2 * Globals.marginLarge
            spacing: Globals.marginNormal

            TextIvra {
                text: qsTranslate("AddDevicePage", "Please select a device type")
                fontSize: Globals.fontSizeL
                weight: Font.ExtraBold
            }
            Row {
                spacing: Globals.marginNormal
                Repeater {
                    model: [{ label: qsTranslate("AddDevicePage", "Windows"), type: "windows" },
                            { label: qsTranslate("AddDevicePage", "Mac"), type: "mac" },
                            { label: qsTranslate("AddDevicePage", "iOS"), type: "ios" },
                            { label: qsTranslate("AddDevicePage", "Android"), type: "android" },
                            { label: qsTranslate("AddDevicePage", "Chromebook"), type: "chromebook" }]
                    Column {
                        spacing: Globals.marginXS
                        TextIvra {
                            text: modelData.label
                            weight: Font.ExtraBold
                        }
                        Image {
                            objectName: "deviceType_" + modelData.type
                            readonly property string style: root.deviceType === "" ? "default"
                                                            : (root.deviceType === modelData.type ? "checked" : "unchecked")
                            width: 100 * Globals.displayScale
                            height: 56 * Globals.displayScale
                            sourceSize: Qt.size(width, height)
                            source: "qrc:/Images/DeviceSetup/" + modelData.type + "-" + style + "-light.png"
                            activeFocusOnTab: true
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.label
                            function choose() {
                                root.deviceType = modelData.type
                                root.deviceString = modelData.label
                            }
                            Keys.onSpacePressed: choose()
                            Keys.onReturnPressed: choose()
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: parent.choose()
                            }
                            FocusMark {}
                        }
                    }
                }
            }

            Item { width: 1; height: Globals.marginSmall; visible: root.deviceType !== "" }

            // Desktops: the download link(s).
            Column {
                visible: root.desktop
                width: parent.width
                spacing: Globals.marginSmall
                TextIvra {
                    width: parent.width
                    text: qsTranslate("AddDevicePage", "Please use this download link to install Ivra on your %1 device").arg(root.deviceString)
                    wrap: true
                }
                TextIvra {
                    visible: root.deviceType === "mac"
                    text: qsTranslate("AddDevicePage", "macOS 11+")
                    bold: true
                }
                CopyLinkButton {
                    objectName: "copyLinkButton"
                    primary: true
                    link: root.link
                    onCopy: root.copyToClipboard(link)
                }
                TextIvra {
                    objectName: "downloadLink"
                    text: root.link
                    textColor: Colors.linkColor
                }
                Column {
                    visible: root.deviceType === "mac"
                    spacing: Globals.marginSmall
                    topPadding: Globals.marginSmall
                    TextIvra {
                        text: qsTranslate("AddDevicePage", "macOS 10.13-10.15")
                        bold: true
                    }
                    CopyLinkButton {
                        objectName: "copyOlderMacLinkButton"
                        primary: false
                        link: root.olderMacLink
                        onCopy: root.copyToClipboard(link)
                    }
                    TextIvra {
                        objectName: "olderMacLink"
                        text: root.olderMacLink
                        textColor: Colors.linkColor
                    }
                }
            }

            // Phones and tablets: the QR code.
            Column {
                visible: root.mobile
                width: parent.width
                spacing: Globals.marginSmall
                TextIvra {
                    width: parent.width
                    text: qsTranslate("AddDevicePage", "Please scan this QR code on your %1 device to install the Ivra app").arg(root.deviceString)
                    wrap: true
                }
                Image {
                    objectName: "qrCode"
                    width: 120 * Globals.displayScale
                    height: 120 * Globals.displayScale
                    sourceSize: Qt.size(width, height)
                    source: "qrc:/Images/DeviceSetup/ivra-qr-code.png"
                }
            }

            // Phones, tablets and Chromebooks: the app store.
            Column {
                visible: root.mobile || root.deviceType === "chromebook"
                spacing: Globals.marginSmall
                TextIvra { text: qsTranslate("AddDevicePage", "or"); bold: true }
                TextIvra {
                    text: root.deviceType === "ios"
                          ? qsTranslate("AddDevicePage", "Search for \"Ivra Display\" on the App Store")
                          : qsTranslate("AddDevicePage", "Search for \"Ivra Display\" on the Google Play Store")
                }
                Image {
                    id: badge
                    objectName: "storeBadge"
                    readonly property string kind: root.deviceType === "ios" ? "app-store" : "google-play"
                    width: 120 * Globals.displayScale
                    height: width * 36 / 120
                    sourceSize: Qt.size(width, height)
                    source: "qrc:/Images/DeviceSetup/" + kind + "-" + uiSignalsBridge.appStoreImageSuffix + ".png"
                    // A language without its own badge shows the English one.
                    onStatusChanged: if (status === Image.Error) source = "qrc:/Images/DeviceSetup/" + kind + "-en.png"
                    activeFocusOnTab: visible
                    Accessible.role: Accessible.Link
                    Accessible.name: kind === "app-store" ? qsTranslate("AddDevicePage", "App Store")
                                                          : qsTranslate("AddDevicePage", "Google Play Store")
                    Accessible.onPressAction: open()
                    function open() { Qt.openUrlExternally(root.link) }
                    Keys.onSpacePressed: open()
                    Keys.onReturnPressed: open()
                    Keys.onEnterPressed: open()
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: badge.open()
                    }
                    FocusMark {}
                }
            }
        }
    }

    // A "Copy Link" button that reads "Copied!" for two seconds after each copy.
    component CopyLinkButton: Item {
        id: copyButton
        property bool primary: true
        property string link: ""
        readonly property bool copied: copiedTimer.running
        readonly property string label: copied ? qsTranslate("AddDevicePage", "Copied!") : qsTranslate("AddDevicePage", "Copy Link")
        signal copy()
        function press() {
            copy()
            copiedTimer.restart()
        }
        width: (primary ? primaryButton : secondaryButton).width
        height: (primary ? primaryButton : secondaryButton).height
        Timer { id: copiedTimer; interval: 2000 }
        PrimaryButton { id: primaryButton; visible: copyButton.primary; text: copyButton.label; onClicked: copyButton.press() }
        SecondaryButton { id: secondaryButton; visible: !copyButton.primary; text: copyButton.label; onClicked: copyButton.press() }
    }
}
