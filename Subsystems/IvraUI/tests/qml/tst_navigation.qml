import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0

// The main window's navigation, driven through the hub as the controller drives it.
TestCase {
    id: testCase
    name: "Navigation"
    when: windowShown

    property var root: null
    property var pane: null

    SignalSpy { id: loadedSpy; target: uiSignals; signalName: "finishedLoadingUI" }
    SignalSpy { id: helpSpy; target: uiSignals; signalName: "helpDesk" }

    function init() {
        uiTestDriver.signOut()
        uiTestDriver.endConnection("")
        for (var id of ["h1", "h2", "c1", "f1"]) uiTestDriver.endConnection(id)
        uiTestDriver.enableConnectWithCode(true)
        uiTestDriver.enableFileTransfer(true, 0)
        uiTestDriver.showSecureLoginTip(false)
        uiTestDriver.networkIssue(false)
        uiTestDriver.firewallConfigured(true)
        loadedSpy.clear()
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        root = createTemporaryObject(component, testCase)
        verify(root !== null)
        tryCompare(root, "finishedLoading", true)
        pane = root.navigationPane
        uiTestDriver.signIn("alex.morgan@example.com")
    }

    function page() { return pane.currentPage }

    function test_hiddenUntilShownAndLoadingIsAnnounced() {
        compare(uiSignalsBridge.showOnStartup, false)
        compare(loadedSpy.count, 1)
        compare(root.mainWindow.visible, false)
        uiTestDriver.raiseToFront()
        tryCompare(root.mainWindow, "visible", true)
        uiTestDriver.hide()
        compare(root.mainWindow.visible, false)
    }

    function test_connectionsChooseThePage() {
        compare(page(), 0)
        verify(pane.myDevicesButton.checked)
        pane.clickButton(pane.settingsButton)
        compare(page(), 3)
        uiTestDriver.startConnection("h1", "Office PC", false, false, true, false)
        compare(page(), 4)
        verify(pane.myDevicesButton.checked)
        uiTestDriver.endConnection("h1")
        compare(page(), 0)
        // A connect-with-code connection returns to Remote Devices when it ends.
        uiTestDriver.startConnection("c1", "Remote", true, false, true, false)
        verify(pane.remoteDevicesButton.checked)
        compare(page(), 4)
        uiTestDriver.endConnection("c1")
        compare(page(), 2)
        uiTestDriver.startConnection("f1", "Files", false, true, true, false)
        compare(page(), 1)
        verify(pane.fileTransferButton.checked)
        uiTestDriver.endConnection("f1")
        uiSignalsBridge.changeAccessCodeFromPrompt()
        compare(page(), 2)
        // Signing out selects the sign-in page, signing in My Devices.
        uiTestDriver.signOut()
        verify(pane.signInNavigationButton.checked)
        compare(page(), 0)
        uiTestDriver.signIn("alex.morgan@example.com")
        verify(pane.myDevicesButton.checked)
        compare(page(), 0)
    }

    function test_remoteDevicesWaitsWhileAConnectionRuns() {
        var line = findChild(pane, "remoteDevicesDisabledLine")
        verify(pane.remoteDevicesButton.enabled)
        compare(line.visible, false)
        uiTestDriver.startConnection("h1", "Office PC", false, false, true, false)
        compare(pane.remoteDevicesButton.enabled, false)
        compare(line.visible, true)
        verify(pane.myDevicesButton.enabled)
        uiTestDriver.endConnection("h1")
        verify(pane.remoteDevicesButton.enabled)
    }

    function test_fileTransferLabel_data() {
        return [
            { tag: "not connected, allowed", connected: false, allowed: 0, remote: false, text: "Connect to share files" },
            { tag: "not connected, disallowed", connected: false, allowed: 2, remote: false, text: "Disabled in Settings" },
            { tag: "connected, off on the remote", connected: true, allowed: 0, remote: true, text: "Not available on the remote device" },
            { tag: "connected, off here", connected: true, allowed: 0, remote: false, text: "Disabled in Settings" },
        ]
    }
    function test_fileTransferLabel(data) {
        uiTestDriver.enableFileTransfer(true, data.allowed)
        if (data.connected)
            uiTestDriver.startConnection("h2", "Office PC", false, false, false, data.remote)
        compare(pane.fileTransferLabelText, data.text)
        uiTestDriver.endConnection("h2")
    }

    function test_networkBannerClosedStaysClosed() {
        var alerts = findChild(root.mainWindow.contentItem, "alertColumn")
        uiTestDriver.networkIssue(true)
        tryVerify(function() { return alerts.item !== null && alerts.visible })
        var banner = findChild(alerts.item, "networkBanner")
        verify(banner.visible)
        pane.clickButton(pane.settingsButton)
        compare(banner.visible, false)
        pane.clickButton(pane.myDevicesButton)
        verify(banner.visible)
        banner.closeButtonClicked()
        compare(banner.visible, false)
        uiTestDriver.networkIssue(false)
        uiTestDriver.networkIssue(true)
        compare(banner.visible, false)
        compare(alerts.visible, false)
    }

    function test_tipRaisesTheLeastHeight() {
        compare(root.mainWindow.minimumHeight, Math.floor(453 * root.mainWindow.displayScale))
        uiTestDriver.showSecureLoginTip(true)
        verify(pane.newsWidgetVisible)
        compare(root.mainWindow.minimumHeight, pane.columnHeight + Globals.marginXL)
        verify(root.mainWindow.height >= root.mainWindow.minimumHeight)
    }

    // Tab and Shift+Tab walk the pane in reading order, the focused button is marked, Return and Space act.
    function test_keyboard() {
        uiTestDriver.raiseToFront()
        tryCompare(root.mainWindow, "active", true)
        var order = ["profileDropdown", "myDevicesButton", "remoteDevicesButton", "settingsButton", "helpButton",
                     "emailButton"]
        var seen = []
        for (var i = 0; i < 12 && seen.length < order.length; ++i) {
            keyClick(Qt.Key_Tab)
            var item = root.mainWindow.activeFocusItem
            verify(item !== null)
            // The controls on the way (the pane holds the focus, unmarked, after signing in).
            if (item.objectName !== "" && item.activeFocusOnTab && seen.indexOf(item.objectName) < 0)
                seen.push(item.objectName)
        }
        compare(seen, order)
        compare(root.mainWindow.activeFocusItem.objectName, "emailButton")
        verify(root.mainWindow.activeFocusItem.visualFocus)
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        compare(root.mainWindow.activeFocusItem.objectName, "helpButton")
        helpSpy.clear()
        keyClick(Qt.Key_Space)
        compare(helpSpy.count, 1)
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        compare(root.mainWindow.activeFocusItem.objectName, "settingsButton")
        keyClick(Qt.Key_Return)
        compare(page(), 3)
        verify(pane.settingsButton.checked)
    }
}
