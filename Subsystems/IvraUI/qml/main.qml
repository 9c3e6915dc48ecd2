import QtQuick 2.15
import QtQuick.Window 2.15
import com.ivra.ivraMainWindow 1.0
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The main window: the navigation pane on the left; on the right the page area with its pages (or the
// sign-in page while nobody is signed in), the alert column at its bottom, and the dialogs the bridge asks
// for.
Item {
    id: root
    property bool finishedLoading: false
    property bool updateNavPaneHeight: navigationPane.newsWidgetVisible
    property alias mainWindow: mainWindow
    property alias navigationPane: navigationPane

    function showPage(page) { navigationPane.currentPage = page }

    IvraMainWindow {
        id: mainWindow
        objectName: "mainWindow"
        visible: false
        width: 940 * displayScale
        height: 610 * displayScale
        minimumWidth: 940 * displayScale
        minimumHeight: navigationPane.newsWidgetVisible ? navigationPane.columnHeight + Globals.marginXL
                                                        : 453 * displayScale
        title: uiSignalsBridge.applicationName
        backgroundBrushColor: Colors.mainBackgroundColor
        color: Colors.mainBackgroundColor

        onMinimumWidthChanged: if (width < minimumWidth) width = minimumWidth
        onMinimumHeightChanged: if (height < minimumHeight) height = minimumHeight
        onDisplayScaleChanged: Globals.displayScale = displayScale
        onWindowIDChanged: uiSignalsBridge.setWindowID(windowID)
        Component.onCompleted: {
            Globals.displayScale = displayScale
            x = screenSize.width / 2 - width / 2
            y = screenSize.height / 2 - height / 2
            uiSignalsBridge.setWindowID(windowID)
        }

        Connections {
            target: uiSignalsBridge
            function onShowWindow() {
                if (!root.finishedLoading)
                    return
                if (mainWindow.visibility === Window.Minimized)
                    mainWindow.showNormal()
                else if (mainWindow.visibility === Window.Maximized)
                    mainWindow.showMaximized()
                mainWindow.visible = true
                mainWindow.raise()
                mainWindow.requestActivate()
                uiSignalsBridge.checkAccessCodeSimilarity()
            }
            // Signed in, the keyboard focus leaves the sign-in page (hidden now) for the pane: Tab goes on
            // from there to its first control.
            function onIsUserSignedInChanged() {
                if (uiSignalsBridge.isUserSignedIn)
                    navigationPane.forceActiveFocus()
            }
            function onHideWindow() {
                if (root.finishedLoading)
                    mainWindow.visible = false
            }
            function onShowSignOut() {
                root.centreOnWindow(signOutDialog)
                signOutDialog.showDialog()
            }
            function onShowAMDSDialog(needsInstall) {
                amdsDialog.needsInstall = needsInstall
                root.centreOnWindow(amdsDialog)
                amdsDialog.showDialog()
            }
            function onShowPreventSleepModal() {
                if (preventSleepLoader.item)
                    preventSleepLoader.item.open()
                else
                    preventSleepLoader.pending = true
            }
            function onShowUpdateAccessDialog(attendedAccess, alertAtStartUp) {
                updateAccessLoader.attended = attendedAccess
                updateAccessLoader.showAtStartUp = alertAtStartUp
                if (updateAccessLoader.item)
                    updateAccessLoader.showDialog()
                else
                    updateAccessLoader.pending = true
            }
            function onShowCwCRequestDialogChanged(value) {
                if (cwcRequestLoader.item)
                    value ? cwcRequestLoader.item.open() : cwcRequestLoader.item.close()
            }
            function onShowCwCFileTransferDialogChanged(value) {
                if (value && cwcFileTransferLoader.item)
                    cwcFileTransferLoader.item.open()
            }
        }

        Rectangle {
            id: background
            anchors.fill: parent
            color: Colors.mainBackgroundColor

            NavigationPane {
                id: navigationPane
                objectName: "navigationPane"
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
            }

            Item {
                id: pageArea
                objectName: "pageArea"
                anchors.left: navigationPane.right
                anchors.leftMargin: Globals.marginNormal
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom

                Item {
                    id: mainPage
                    objectName: "mainPage"
                    anchors.fill: parent
                    // Signed out, the settings (those that need no account) are still shown.
                    visible: uiSignalsBridge.isUserSignedIn || navigationPane.currentPage === 3
                    property int currentPage: navigationPane.currentPage
                    readonly property real pageBottomMargin: alerts.visible ? alerts.height + 2 * Globals.marginLarge : 0

                    PageLoader { id: devicesPage; objectName: "devicesPage"; page: 0; source: "DevicesPage.qml"
                        onStatusChanged: if (status === Loader.Ready) root.devicesPageLoaded() }
                    // The pages that are not shown at start load once the first page is there.
                    PageLoader { objectName: "fileTransferPage"; page: 1; source: "FileTransferPage.qml"
                        active: root.finishedLoading && uiSignalsBridge.fileTransferModelLoaded }
                    PageLoader { objectName: "connectWithCodePage"; page: 2; source: "ConnectWithCodePage.qml"
                        active: root.finishedLoading }
                    PageLoader { id: settingsPage; objectName: "settingsPage"; page: 3; source: "SettingsPage.qml"
                        active: root.finishedLoading
                        Connections { target: settingsPage.item; function onOpenAndroidInstaller() { root.showPage(5) } } }
                    PageLoader { objectName: "connectionPage"; page: 4; source: "MultipleConnectionsPage.qml"
                        active: root.finishedLoading }
                    PageLoader { id: androidDriverPage; objectName: "androidDriverPage"; page: 5; source: "AndroidDriverInstaller.qml"
                        active: root.finishedLoading
                        Connections { target: androidDriverPage.item; function onShowSettings() { root.showPage(3) } } }

                    Loader {
                        id: alerts
                        objectName: "alertColumn"
                        asynchronous: true
                        visible: item !== null && item.anyShown
                        anchors.left: visible ? parent.left : undefined
                        anchors.right: visible ? parent.right : undefined
                        anchors.bottom: visible ? parent.bottom : undefined
                        anchors.bottomMargin: Globals.marginLarge
                        sourceComponent: AlertColumn {
                            width: alerts.width
                            currentPage: mainPage.currentPage
                        }
                    }
                }

                Loader {
                    id: signInPage
                    objectName: "signInPage"
                    asynchronous: true
                    source: "SignInPage.qml"
                    visible: !uiSignalsBridge.isUserSignedIn && navigationPane.currentPage !== 3
                    anchors.fill: status === Loader.Ready && visible ? parent : undefined
                }
            }

            NewDeviceNotification {
                id: newDeviceNotification
                currentPage: mainPage.currentPage
                anchors.horizontalCenter: pageArea.horizontalCenter
                y: Globals.marginXS
            }
        }

        // The popups over the window's content.
        // A request that came while its dialog was still loading is shown once the dialog is there. None
        // is shown at start: they load after the first page.
        Loader { id: cwcRequestLoader; asynchronous: true; source: "CwcRequestDialog.qml"; active: root.finishedLoading
            onLoaded: if (uiSignalsBridge.showCwCRequestDialog) item.open() }
        Loader { id: cwcFileTransferLoader; asynchronous: true; source: "CwcFileTransferDialog.qml"; active: root.finishedLoading
            onLoaded: if (uiSignalsBridge.showCwCFileTransferDialog) item.open() }
        Loader { id: preventSleepLoader; asynchronous: true; source: "CwcPreventSleepNotification.qml"; active: root.finishedLoading
            property bool pending: false
            onLoaded: if (pending) { pending = false; item.open() } }
        Loader { id: updateAccessLoader; asynchronous: true; source: "UpdateAccessCodeDialog.qml"; active: root.finishedLoading
            property bool pending: false
            property bool attended: false
            property bool showAtStartUp: false
            function showDialog() {
                item.attended = attended
                item.showAtStartUp = showAtStartUp
                item.open()
            }
            onLoaded: if (pending) { pending = false; showDialog() } }
    }

    function devicesPageLoaded() {
        if (finishedLoading)
            return
        finishedLoading = true
        if (uiSignalsBridge.showOnStartup) {
            mainWindow.visible = true
            mainWindow.raise()
            mainWindow.requestActivate()
        }
        uiSignalsBridge.finishedLoadingUI()
    }

    function centreOnWindow(dialog) {
        dialog.x = mainWindow.x + mainWindow.width / 2 - dialog.width / 2
        dialog.y = mainWindow.y + mainWindow.height / 2 - dialog.height / 2
    }

    SignOutDialog { id: signOutDialog }
    AMDSAlertDialog { id: amdsDialog }

}
