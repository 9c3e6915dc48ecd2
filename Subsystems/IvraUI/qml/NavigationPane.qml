import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The navigation pane on the left of the main window. Its checkable buttons form one exclusive group and
// select the page (0 devices, 1 file transfer, 2 connect with code, 3 settings, 4 connection).
Rectangle {
    id: root
    property int navigationButtonWidth: 230 * Globals.displayScale
    property bool lastConnectionWasCwC: false
    property int navigationPanePadding: Globals.marginNormal
    property int navigationPaneSpacing: Globals.marginSmall
    property color navigationPaneColor: Colors.isLightTheme ? "#ffffff" : "#191d1d"
    property bool newsWidgetVisible: uiSignalsBridge.shouldShowSecureLoginTip && uiSignalsBridge.isUserSignedIn
                                     && !uiSignalsBridge.waitForEmailVerification && currentPage !== 4
    property int columnHeight: topColumn.height + bottomColumn.height
    property string fileTransferLabelText: uiSignalsBridge.isConnected
        ? ((uiSignalsBridge.fileTransferDisabledOnRemoteDevice || uiSignalsBridge.usbConnectionInProgress)
           ? qsTranslate("IvraMainWindow", "Not available on the remote device")
           : qsTranslate("IvraMainWindow", "Disabled in Settings"))
        : (uiSignalsBridge.isFileTransferEnabled ? qsTranslate("IvraMainWindow", "Connect to share files")
                                                 : qsTranslate("IvraMainWindow", "Disabled in Settings"))
    // The page the area shows; set by the buttons.
    property int currentPage: 0
    property bool fileTransferIsNew: true
    property bool remoteDevicesIsNew: true

    property alias signInNavigationButton: signInNavigationButton
    property alias myDevicesButton: myDevicesButton
    property alias fileTransferButton: fileTransferButton
    property alias remoteDevicesButton: remoteDevicesButton
    property alias settingsButton: settingsButton

    width: navigationButtonWidth
    color: navigationPaneColor

    function clickButton(button) {
        if (button.checkable)
            button.checked = true
        button.clicked()
    }

    ButtonGroup {
        id: pages
        exclusive: true
    }

    Connections {
        target: uiSignalsBridge
        function onFileTransferOnlyConnectionStarted() {
            root.clickButton(fileTransferButton)
            root.lastConnectionWasCwC = uiSignalsBridge.connectionProperties.isConnectWithCode
        }
        function onCwcConnectionStarted() {
            root.clickButton(remoteDevicesButton)
            root.lastConnectionWasCwC = true
        }
        function onNormalConnectionStarted() {
            root.clickButton(myDevicesButton)
            root.lastConnectionWasCwC = false
        }
        function onConnectionEnded() {
            root.clickButton(root.lastConnectionWasCwC ? remoteDevicesButton : myDevicesButton)
        }
        function onIsUserSignedInChanged() {
            root.clickButton(uiSignalsBridge.isUserSignedIn ? myDevicesButton : signInNavigationButton)
        }
        function onSelectCwCButton() { root.clickButton(remoteDevicesButton) }
    }

    Column {
        id: topColumn
        anchors.top: parent.top
        anchors.topMargin: root.navigationPanePadding
        width: root.navigationButtonWidth
        spacing: root.navigationPaneSpacing

        ProfileControls {
            id: profile
            width: root.navigationButtonWidth
            buttonWidth: root.navigationButtonWidth
            visible: uiSignalsBridge.isUserSignedIn || uiSignalsBridge.waitForEmailVerification
        }
        Item { width: 1; height: root.navigationPaneSpacing / 4 }

        // Signed out: the sign-in page, and the settings that need no account (below).
        NavigationButton {
            id: signInNavigationButton
            objectName: "signInNavigationButton"
            width: root.navigationButtonWidth
            ButtonGroup.group: pages
            btnText: qsTranslate("SignInPage", "Sign In")
            iconBase: "profile"
            visible: !uiSignalsBridge.isUserSignedIn
            onClicked: root.currentPage = 0
        }
        NavigationButton {
            id: myDevicesButton
            objectName: "myDevicesButton"
            width: root.navigationButtonWidth
            ButtonGroup.group: pages
            btnText: qsTranslate("IvraMainWindow", "My Devices")
            btnSubHeaderText: qsTranslate("ConnectDevicesPage", "Connect to devices that are logged in with your email")
            iconBase: "connect"
            visible: uiSignalsBridge.isUserSignedIn
            enabled: !(uiSignalsBridge.isConnected && uiSignalsBridge.connectionProperties.isConnectWithCode)
            onClicked: root.currentPage = Globals.showConnectionPage ? 4 : 0
        }
        TextIvra {
            width: root.navigationButtonWidth
            visible: myDevicesButton.visible && !myDevicesButton.enabled
            horizontalAlignment: Text.AlignHCenter
            fontSize: Globals.fontSizeXS
            text: qsTranslate("IvraMainWindow", "Disabled until remote connection ends")
        }

        NavigationButton {
            id: fileTransferButton
            objectName: "fileTransferButton"
            width: root.navigationButtonWidth
            ButtonGroup.group: pages
            btnText: qsTranslate("IvraMainWindow", "File Transfer")
            btnSubHeaderText: qsTranslate("IvraMainWindow", "Send and receive files between devices")
            iconBase: "file-transfer"
            showNewIndicator: root.fileTransferIsNew
            visible: uiSignalsBridge.isFileTransferFeatureAvailable && uiSignalsBridge.isUserSignedIn
            enabled: uiSignalsBridge.fileTransferBtnEnabled
            onClicked: {
                root.currentPage = 1
                root.fileTransferIsNew = false
            }
        }
        TextIvra {
            width: root.navigationButtonWidth
            visible: fileTransferButton.visible && uiSignalsBridge.showFileTransferLabel && uiSignalsBridge.isUserSignedIn
            horizontalAlignment: Text.AlignHCenter
            fontSize: Globals.fontSizeXS
            text: root.fileTransferLabelText
        }

        NavigationButton {
            id: remoteDevicesButton
            objectName: "remoteDevicesButton"
            width: root.navigationButtonWidth
            ButtonGroup.group: pages
            btnText: qsTranslate("ConnectWithCodePage", "Remote Devices")
            btnSubHeaderText: qsTranslate("IvraMainWindow", "Connect to remote devices with an ID and Access Code")
            iconBase: "cwc"
            showNewIndicator: root.remoteDevicesIsNew
            visible: uiSignalsBridge.enabled_ConnectWithCodeUI && uiSignalsBridge.isUserSignedIn
            enabled: !(uiSignalsBridge.isConnected && !uiSignalsBridge.connectionProperties.isConnectWithCode)
            onClicked: {
                root.currentPage = Globals.showConnectionPage ? 4 : 2
                root.remoteDevicesIsNew = false
            }
        }
        TextIvra {
            objectName: "remoteDevicesDisabledLine"
            width: root.navigationButtonWidth
            visible: remoteDevicesButton.visible && !remoteDevicesButton.enabled
            horizontalAlignment: Text.AlignHCenter
            fontSize: Globals.fontSizeXS
            text: qsTranslate("IvraMainWindow", "Disabled until remote connection ends")
        }
    }

    Column {
        id: bottomColumn
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.navigationPanePadding
        width: root.navigationButtonWidth
        spacing: root.navigationPaneSpacing

        NewsWidget {
            id: newsWidget
            objectName: "newsWidget"
            width: root.navigationButtonWidth
            height: implicitHeight
            visible: root.newsWidgetVisible
        }
        NavigationButton {
            id: settingsButton
            objectName: "settingsButton"
            width: root.navigationButtonWidth
            ButtonGroup.group: pages
            btnText: qsTranslate("IvraMainWindow", "Settings")
            iconBase: "settings"
            onClicked: root.currentPage = 3
        }
        NavigationButton {
            objectName: "helpButton"
            width: root.navigationButtonWidth
            checkable: false
            btnText: qsTranslate("IvraMainWindow", "FAQ/Help Desk")
            iconBase: "help"
            onClicked: uiSignalsBridge.helpDesk()
        }
        NavigationButton {
            objectName: "emailButton"
            width: root.navigationButtonWidth
            checkable: false
            btnText: qsTranslate("IvraMainWindow", "Email Us")
            iconBase: "email"
            onClicked: uiSignalsBridge.emailUs()
        }
        NavigationButton {
            objectName: "quitButton"
            // Signed in, the profile menu holds it.
            visible: !uiSignalsBridge.trayHostPresent && !uiSignalsBridge.isUserSignedIn
            width: root.navigationButtonWidth
            checkable: false
            btnText: qsTranslate("IvraMainWindow", "Quit Ivra")
            iconBase: "quit"
            onClicked: uiSignalsBridge.quitFromWindow()
        }
        VersionNumber {
            leftPadding: Globals.marginNormal
        }
    }

    Component.onCompleted: (uiSignalsBridge.isUserSignedIn ? myDevicesButton : signInNavigationButton).checked = true
}
