import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import "qrc:/qml"

// The keyboard and screen readers on the devices page, the settings page, the access-code dialog, the
// connection request prompts and the Android driver installer: Tab walks the controls in reading order, each
// focused control has an accessible name, the focused row is scrolled into view, and Space/Return choose.
TestCase {
    id: testCase
    name: "Keyboard"
    when: windowShown

    Window {
        id: stage
        width: 900
        height: 600
        visible: true
    }

    SignalSpy { id: extendSpy; target: uiSignals; signalName: "startRdpExtendConnection" }

    Component { id: devicesComponent; DevicesPage { width: 900; height: 600 } }
    Component { id: settingsComponent; SettingsPage { width: 710; height: 600 } }
    Component { id: installerComponent; AndroidDriverInstaller { width: 710; height: 600 } }
    Component { id: accessCodeComponent; AccessCodeDialog {} }
    Component { id: codeEntryComponent; AccessCodeInput {} }
    readonly property Component mainComponent: Qt.createComponent("qrc:/qml/main.qml")

    readonly property var settingsFlags: ({
        registryAutoUpdateDisabled: false, enableIvraMorvaBackup: true, registryIvraMorvaDisabled: false,
        registryRDPDisabled: false, showClipboardSync: true, enableMorvaFromFeatureFlag: true,
        showPreventSleepSetting: true, showRunAsServiceSetting: true, privacyModeVisible: true,
        isRunningAsSystem: true, showPhotoshopFixSetting: true, isFileTransferFeatureAvailable: true })

    function init() {
        uiTestDriver.signIn("alex.morgan@example.com")
        uiTestDriver.enableFileTransfer(true, 0)
        uiTestDriver.enableKMS(true)
        uiTestDriver.setWireless(true, true, false)
        for (var name in settingsFlags)
            uiSignalsBridge[name] = settingsFlags[name]
        stage.requestActivate()
        tryCompare(stage, "active", true)
        tryVerify(function() { return stage.activeFocusItem !== null })
        extendSpy.clear()
    }
    function cleanup() {
        uiTestDriver.updateDevices(false, [])
        uiTestDriver.updateDevices(true, [])
        uiSignalsBridge.androidDevices = []
        uiSignalsBridge.showCwCRequestDialog = false
        uiSignalsBridge.showCwCFileTransferDialog = false
    }

    // Presses Tab (or Shift+Tab) until the focus comes back to where it started; the items focused on the way.
    function tabWalk(window, backwards, limit) {
        var start = window.activeFocusItem
        verify(start !== null, "nothing has the focus")
        var items = [start]
        for (var i = 0; i < limit; ++i) {
            keyClick(Qt.Key_Tab, backwards ? Qt.ShiftModifier : Qt.NoModifier)
            var item = window.activeFocusItem
            verify(item !== null, "the focus left the window")
            if (item === start)
                return items
            items.push(item)
        }
        fail("Tab did not come back to the first control after " + limit + " presses")
    }
    function names(items) {
        return items.map(function(item) { return uiTestDriver.accessibleName(item) })
    }
    // b follows a in reading order: on a later line, or on the same line further right.
    function follows(a, b, frame) {
        var pa = a.mapToItem(frame, 0, 0)
        var pb = b.mapToItem(frame, 0, 0)
        var sameLine = Math.abs(pb.y + b.height / 2 - pa.y - a.height / 2) < Math.min(a.height, b.height) / 2
        return sameLine ? pb.x > pa.x : pb.y > pa.y
    }
    function verifyReadingOrder(items, frame) {
        for (var i = 1; i < items.length; ++i)
            verify(follows(items[i - 1], items[i], frame),
                   "'" + uiTestDriver.accessibleName(items[i]) + "' comes before '"
                   + uiTestDriver.accessibleName(items[i - 1]) + "' on the screen")
    }
    function verifyNamed(items) {
        for (var item of items)
            verify(uiTestDriver.accessibleName(item) !== "",
                   "a focusable " + item + " (" + item.objectName + ") has no accessible name")
    }

    function test_devicesPage() {
        uiTestDriver.updateDevices(false, [
            { name: "Office PC", deviceType: "windows", os: "Windows", uuid: "k1", supportsFileTranfer: true,
              supportsKMS: true }])
        uiTestDriver.updateDevices(true, [{ name: "Tab", deviceType: "Tablet", os: "Android", uuid: "k2" }])
        var page = createTemporaryObject(devicesComponent, stage.contentItem)
        verify(page !== null)
        var newDevice = findChild(page, "newDeviceButton")
        newDevice.forceActiveFocus(Qt.TabFocusReason)
        waitForRendering(page)

        var forward = tabWalk(stage, false, 20)
        compare(names(forward), ["New Device", "Extend", "Mirror", "File Transfer", "Keyboard Mouse",
                                 "Connect"])
        verifyReadingOrder(forward.slice(1), page)
        verify(newDevice.visualFocus, "the focused button is marked")
        // Shift+Tab walks the same controls the other way.
        var backward = tabWalk(stage, true, 20)
        compare(names(backward), [names(forward)[0]].concat(names(forward).slice(1).reverse()))

        // Return on a focused tile chooses it.
        forward[1].forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        compare(extendSpy.count, 1)
    }

    function test_settingsPage() {
        var page = createTemporaryObject(settingsComponent, stage.contentItem)
        verify(page !== null)
        var flick = page.flickable
        verify(flick.contentHeight > flick.height + 100, "the page is taller than its view")
        var start = flick.nextItemInFocusChain(true)
        verify(start !== null)
        start.forceActiveFocus(Qt.TabFocusReason)
        compare(uiTestDriver.accessibleName(start), "Auto Update App")
        var items = [start]
        // Every control reached with Tab is scrolled into view.
        for (var i = 0; i < 80; ++i) {
            keyClick(Qt.Key_Tab)
            var item = stage.activeFocusItem
            if (item === start)
                break
            var top = item.mapToItem(flick, 0, 0).y
            verify(top >= 0 && top + item.height <= flick.height,
                   "'" + uiTestDriver.accessibleName(item) + "' is focused off the view at " + top)
            items.push(item)
        }
        verify(items.length > 20, "only " + items.length + " controls reached")
        verify(flick.contentY > 0, "the last rows needed scrolling")
        verifyNamed(items)
        // Reading order in the page's own coordinates, whatever the scroll position.
        verifyReadingOrder(items, flick.contentItem)
        // A drop-down list is named after its setting, not after the chosen value.
        var themeCombo = findChild(page, "settingThemeCombo")
        verify(items.indexOf(themeCombo) >= 0, "the theme list is reached with Tab")
        compare(uiTestDriver.accessibleName(themeCombo), "Theme")
        compare(uiTestDriver.accessibleName(findChild(page, "settingLockCombo")), "Lock computer on remote disconnect")
        // Back to the first control, which is scrolled back into view.
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        compare(stage.activeFocusItem, items[items.length - 1])
        start.forceActiveFocus(Qt.TabFocusReason)
        var top = start.mapToItem(flick, 0, 0).y
        verify(top >= 0 && top + start.height <= flick.height, "the first control is back in view")
        verify(flick.contentY < flick.height)
    }

    function test_accessCodeDialog() {
        var dialog = createTemporaryObject(accessCodeComponent, stage.contentItem)
        verify(dialog !== null)
        dialog.open()
        tryCompare(dialog, "opened", true)
        // With a good code typed twice, Save takes part in the walk too.
        findChild(dialog.contentItem, "accessCodeInput").text = "Abcdefg1!"
        findChild(dialog.contentItem, "confirmAccessCodeInput").text = "Abcdefg1!"
        findChild(dialog.contentItem, "accessCodeInput").field.forceActiveFocus(Qt.TabFocusReason)
        var forward = tabWalk(stage, false, 20)
        verifyNamed(forward)
        compare(names(forward), ["Access Code", "Show access code", "Confirm Access Code", "Show access code",
                                 "Cancel", "Save"])
        verifyReadingOrder([forward[0], forward[2], forward[4], forward[5]], dialog.contentItem)
        // The walk stays in the dialog.
        for (var item of forward) {
            var inside = false
            for (var p = item; p; p = p.parent)
                if (p === dialog.contentItem) inside = true
            verify(inside, uiTestDriver.accessibleName(item) + " is outside the dialog")
        }
        // Escape cancels it.
        var cancelled = 0
        dialog.cancelPressed.connect(function() { ++cancelled })
        keyClick(Qt.Key_Escape)
        compare(cancelled, 1)
        tryCompare(dialog, "visible", false)
    }

    // The connect-with-code entry is named for screen readers too (a password entry keeps its name).
    function test_accessCodeEntryIsNamed() {
        var entry = createTemporaryObject(codeEntryComponent, stage.contentItem)
        verify(entry !== null)
        compare(uiTestDriver.accessibleName(entry.field), "Access Code")
        entry.text = "secret"
        compare(uiTestDriver.accessibleName(entry.field), "Access Code")
    }

    function test_androidInstallerRows() {
        uiSignalsBridge.androidDevices = ["Pixel 8", "Galaxy Tab S9", "Moto G"]
        var page = createTemporaryObject(installerComponent, stage.contentItem)
        verify(page !== null)
        var list = page.deviceList
        findChild(page, "backToSettingsButton").forceActiveFocus(Qt.TabFocusReason)
        var walk = tabWalk(stage, false, 10)
        // Tab enters the list on its marked row, which is what a screen reader reads out.
        compare(names(walk), ["Back to Settings", "Pixel 8", "Show devices only from known Android vendors"])
        verify(list.activeFocus === false)
        compare(uiTestDriver.accessibleName(list), "USB devices")

        list.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Down)
        compare(list.currentIndex, 1)
        verify(findChild(list.currentItem, "androidDeviceFocusMark").visible, "the marked row shows the focus")
        keyClick(Qt.Key_Space)
        compare(uiSignalsBridge.selectedAndroidDevice, "Galaxy Tab S9")
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        compare(uiSignalsBridge.selectedAndroidDevice, "Moto G")
        // The checked row again unchecks it.
        keyClick(Qt.Key_Space)
        compare(uiSignalsBridge.selectedAndroidDevice, "")
        keyClick(Qt.Key_Up)
        keyClick(Qt.Key_Space)
        compare(uiSignalsBridge.selectedAndroidDevice, "Galaxy Tab S9")
        keyClick(Qt.Key_Tab)
        compare(uiTestDriver.accessibleName(stage.activeFocusItem), "Install USB Driver")
        verify(!findChild(list.currentItem, "androidDeviceFocusMark").visible)
    }

    // A request brings the program's window up over the one the user is typing in (the stage): a key meant for
    // that window refuses. Tab first reaches the granting buttons; a new request puts the focus back on Deny, and
    // so does the next request once this one is answered (while the first connection runs, or after a refusal).
    function test_requestPromptsRefuseAStrayKey_data() {
        return [
            { tag: "request, Space", files: false, tabs: 0, key: Qt.Key_Space, answer: "2 view" },
            { tag: "request, Return", files: false, tabs: 0, key: Qt.Key_Return, answer: "2 view" },
            { tag: "request, Enter", files: false, tabs: 0, key: Qt.Key_Enter, answer: "2 view" },
            { tag: "request, Tab to View, Space", files: false, tabs: 1, focused: "View", key: Qt.Key_Space,
              answer: "0 view" },
            { tag: "request, Tab to Control, Return", files: false, tabs: 2, focused: "Control", key: Qt.Key_Return,
              answer: "0 control" },
            { tag: "request, Tab to View, a new request, Space", files: false, tabs: 1, focused: "View", again: true,
              key: Qt.Key_Space, answer: "2 view" },
            { tag: "file transfer, Space", files: true, tabs: 0, key: Qt.Key_Space, answer: "2 view" },
            { tag: "file transfer, Return", files: true, tabs: 0, key: Qt.Key_Return, answer: "2 view" },
            { tag: "file transfer, Tab to Allow, Space", files: true, tabs: 1, focused: "Allow", key: Qt.Key_Space,
              answer: "0 view" },
            { tag: "file transfer, Tab to Allow, a new request, Return", files: true, tabs: 1, focused: "Allow",
              again: true, key: Qt.Key_Return, answer: "2 view" },
            { tag: "request, Tab to View, Space, the next request", files: false, tabs: 1, focused: "View",
              key: Qt.Key_Space, answer: "0 view", next: true },
            { tag: "request, Return, the next request", files: false, tabs: 0, key: Qt.Key_Return, answer: "2 view",
              next: true },
            { tag: "file transfer, Tab to Allow, Space, the next request", files: true, tabs: 1, focused: "Allow",
              key: Qt.Key_Space, answer: "0 view", next: true },
        ]
    }
    function test_requestPromptsRefuseAStrayKey(data) {
        var root = createTemporaryObject(mainComponent, testCase)
        verify(root !== null)
        tryCompare(root, "finishedLoading", true, 20000)
        var window = root.mainWindow
        tryVerify(function() { return uiTestDriver.keyboardWindow() === stage }, 20000, "the stage has no keyboard")
        uiTestDriver.takeCwcAnswers()
        uiTestDriver.promptForConnectWithCode("Ann", data.files)
        var prompt = null
        tryVerify(function() {
            prompt = findChild(window, data.files ? "cwcFileTransferDialog" : "cwcRequestDialog")
            return prompt !== null && prompt.opened
        }, 20000, "the prompt did not open")
        tryVerify(function() { return uiTestDriver.keyboardWindow() === window }, 20000,
                  "the request did not bring the program's window up")
        for (var i = 0; i < data.tabs; ++i)
            keyClick(Qt.Key_Tab)
        if (data.tabs > 0)
            compare(uiTestDriver.accessibleName(window.activeFocusItem), data.focused)
        if (data.again) {
            uiTestDriver.promptForConnectWithCode("Ben", data.files)
            verify(prompt.opened)
        }
        keyClick(data.key)
        tryCompare(prompt, "visible", false)
        compare(uiTestDriver.takeCwcAnswers(), [data.answer])
        if (!data.next)
            return
        uiTestDriver.promptForConnectWithCode("Ben", data.files)
        tryVerify(function() { return prompt.opened }, 20000, "the next request did not open the prompt")
        tryVerify(function() { return uiTestDriver.keyboardWindow() === window }, 20000,
                  "the next request left the keyboard elsewhere")
        compare(window.activeFocusItem, prompt.refuseButton, "the focus is not on Deny")
        keyClick(Qt.Key_Space)
        tryCompare(prompt, "visible", false)
        compare(uiTestDriver.takeCwcAnswers(), ["2 view"])
    }
}
