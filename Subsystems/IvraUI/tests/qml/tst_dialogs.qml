import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import com.ivra.uienums 1.0
import "qrc:/qml"

// The access-code, connection-request and alert dialogs: their states, their buttons and what they send.
TestCase {
    id: testCase
    name: "Dialogs"
    when: windowShown
    width: 800
    height: 600

    SignalSpy { id: settingSpy; target: uiSignals; signalName: "settingCheckboxChanged" }
    SignalSpy { id: sleepPromptSpy; target: uiSignalsBridge; signalName: "showPreventSleepModal" }
    SignalSpy { id: cancelCodeSpy; target: uiSignalsBridge; signalName: "cancelCodeUpdate" }
    SignalSpy { id: selectCwcSpy; target: uiSignalsBridge; signalName: "selectCwCButton" }
    SignalSpy { id: openUnattendedSpy; target: uiSignalsBridge; signalName: "openUnattendedAccessCodeDialog" }
    SignalSpy { id: amdsSpy; target: uiSignals; signalName: "dontAskAmds" }
    SignalSpy { id: protectedSpy; target: uiSignals; signalName: "dontShowProtectedContentDialog" }
    SignalSpy { id: adobeSpy; target: uiSignals; signalName: "applyAdobeAutofix" }

    Component { id: accessCodeComponent; AccessCodeDialog {} }
    Component { id: noticeComponent; UpdateAccessCodeDialog {} }
    Component { id: promptComponent; CwcPreventSleepNotification {} }
    Component { id: requestComponent; CwcRequestDialog {} }
    Component { id: fileTransferComponent; CwcFileTransferDialog {} }
    Component { id: amdsComponent; AMDSAlertDialog {} }
    Component { id: protectedComponent; ProtectedContentDialog {} }
    Component { id: adobeComponent; AdobeAutofixDialog {} }

    function init() {
        for (var spy of [settingSpy, sleepPromptSpy, cancelCodeSpy, selectCwcSpy, openUnattendedSpy, amdsSpy,
                         protectedSpy, adobeSpy])
            spy.clear()
        uiTestDriver.reportSetting(UiEnums.SettingPreventSleepEnabled, false)
        uiTestDriver.reportSetting(UiEnums.SettingScreenSharingEnabled, false)
        uiTestDriver.takeCwcAnswers()
    }

    function child(parent, name) {
        var found = findChild(parent.contentItem ? parent.contentItem : parent, name)
        verify(found !== null, "no " + name)
        return found
    }

    function openDialog(component, properties) {
        var dialog = createTemporaryObject(component, testCase, properties || {})
        verify(dialog !== null)
        dialog.open()
        tryCompare(dialog, "opened", true)
        return dialog
    }

    function type(dialog, first, second) {
        child(dialog, "accessCodeInput").text = first
        child(dialog, "confirmAccessCodeInput").text = second
    }

    function test_accessCodeRules_data() {
        return [
            { tag: "eight lower-case letters", code: "abcdefgh", length: true, upper: false, digit: false, special: false },
            { tag: "upper-case and digit added", code: "abcdefgHi1", length: true, upper: true, digit: true, special: false },
            { tag: "a blank added", code: "abcdefgHi1 ", length: true, upper: true, digit: true, special: true },
            { tag: "an accented letter is special", code: "Abcdefg1é", length: true, upper: true, digit: true, special: true },
            { tag: "seven characters", code: "Ab1!xyz", length: false, upper: true, digit: true, special: true },
            { tag: "lower-case umlaut is not upper", code: "äöüäöü1!", length: true, upper: false, digit: true, special: true },
        ]
    }
    function test_accessCodeRules(data) {
        var dialog = openDialog(accessCodeComponent)
        type(dialog, data.code, data.code)
        compare(child(dialog, "ruleLength").passed, data.length)
        compare(child(dialog, "ruleUpper").passed, data.upper)
        compare(child(dialog, "ruleDigit").passed, data.digit)
        compare(child(dialog, "ruleSpecial").passed, data.special)
        var strong = data.length && data.upper && data.digit && data.special
        compare(dialog.rulesPassed, strong)
        compare(child(dialog, "strengthLine").text, strong ? "Access Code is strong" : "Access Code is weak")
        compare(child(dialog, "accessCodeSaveButton").enabled, strong)
    }

    function test_accessCodeMismatchAndEmptyStates() {
        var dialog = openDialog(accessCodeComponent)
        verify(!child(dialog, "strengthLine").visible)
        type(dialog, "Summer 2024", "Summer 2025")
        verify(dialog.rulesPassed)
        verify(child(dialog, "mismatchLine").visible)
        verify(!child(dialog, "accessCodeSaveButton").enabled)
        type(dialog, "Summer 2024", "Summer 2024")
        verify(!child(dialog, "mismatchLine").visible)
        verify(child(dialog, "accessCodeSaveButton").enabled)
    }

    function test_accessCodeCancelThenReopenIsEmpty() {
        var dialog = openDialog(accessCodeComponent)
        var cancelled = 0
        dialog.cancelPressed.connect(function() { ++cancelled })
        type(dialog, "Summer 2024", "Summer 2024")
        child(dialog, "accessCodeCancelButton").clicked()
        compare(cancelled, 1)
        compare(dialog.code, "")
        tryCompare(dialog, "visible", false)
        dialog.open()
        tryCompare(dialog, "opened", true)
        compare(child(dialog, "accessCodeInput").text, "")
        compare(child(dialog, "confirmAccessCodeInput").text, "")
    }

    function test_accessCodeSave_data() {
        return [
            { tag: "attended", attended: true, preventSleep: false, sharing: false, prompt: 0 },
            { tag: "unattended, prevent sleep off", attended: false, preventSleep: false, sharing: true, prompt: 1 },
            { tag: "unattended, sharing off", attended: false, preventSleep: true, sharing: false, prompt: 1 },
            { tag: "unattended, both on", attended: false, preventSleep: true, sharing: true, prompt: 0 },
        ]
    }
    function test_accessCodeSave(data) {
        uiTestDriver.reportSetting(UiEnums.SettingPreventSleepEnabled, data.preventSleep)
        uiTestDriver.reportSetting(UiEnums.SettingScreenSharingEnabled, data.sharing)
        var dialog = openDialog(accessCodeComponent, { attended: data.attended })
        var saved = ""
        dialog.savePressed.connect(function() { saved = dialog.code })
        type(dialog, "Summer 2024", "Summer 2024")
        child(dialog, "accessCodeSaveButton").clicked()
        compare(saved, "Summer 2024")
        tryCompare(dialog, "visible", false)
        compare(sleepPromptSpy.count, data.prompt)
    }

    function test_sameCodeNotice_data() {
        return [
            { tag: "after a save, attended", startUp: false, attended: true, button: "updateAccessOkButton",
              text: "The code entered matches the current Attended Access Code. Please enter a different code.",
              cancelled: 0, changed: 0 },
            { tag: "at start-up, cancel", startUp: true, attended: false, button: "updateAccessCancelButton",
              text: "We detected the same access code", cancelled: 1, changed: 0 },
            { tag: "at start-up, change now", startUp: true, attended: false, button: "updateAccessChangeButton",
              text: "We detected the same access code", cancelled: 0, changed: 1 },
        ]
    }
    function test_sameCodeNotice(data) {
        var dialog = openDialog(noticeComponent, { attended: data.attended, showAtStartUp: data.startUp })
        verify(child(dialog, "updateAccessCodeText").text.indexOf(data.text) === 0)
        compare(child(dialog, "updateAccessOkButton").visible, !data.startUp)
        compare(child(dialog, "updateAccessChangeButton").visible, data.startUp)
        child(dialog, data.button).clicked()
        tryCompare(dialog, "visible", false)
        compare(cancelCodeSpy.count, data.cancelled)
        compare(selectCwcSpy.count, data.changed)
        compare(openUnattendedSpy.count, data.changed)
    }

    function test_preventSleepPromptSendsOnlyWhatIsOff_data() {
        return [
            { tag: "both off", sharing: false, sleep: false, sent: [UiEnums.SettingScreenSharingEnabled, UiEnums.SettingPreventSleepEnabled] },
            { tag: "sharing on", sharing: true, sleep: false, sent: [UiEnums.SettingPreventSleepEnabled] },
            { tag: "both on", sharing: true, sleep: true, sent: [] },
        ]
    }
    function test_preventSleepPromptSendsOnlyWhatIsOff(data) {
        uiTestDriver.reportSetting(UiEnums.SettingScreenSharingEnabled, data.sharing)
        uiTestDriver.reportSetting(UiEnums.SettingPreventSleepEnabled, data.sleep)
        var dialog = openDialog(promptComponent)
        child(dialog, "preventSleepEnableButton").clicked()
        tryCompare(dialog, "visible", false)
        compare(settingSpy.count, data.sent.length)
        for (var i = 0; i < data.sent.length; ++i) {
            compare(settingSpy.signalArguments[i][0], data.sent[i])
            compare(settingSpy.signalArguments[i][1], true)
        }
        dialog.open()
        child(dialog, "preventSleepCancelButton").clicked()
        compare(settingSpy.count, data.sent.length)
    }

    function test_requestAnswers_data() {
        return [
            { tag: "view", component: requestComponent, button: "cwcViewButton", answer: "0 view" },
            { tag: "control", component: requestComponent, button: "cwcControlButton", answer: "0 control" },
            { tag: "deny", component: requestComponent, button: "cwcDenyButton", answer: "2 view" },
            // Allowing file transfer only hands over no control.
            { tag: "file transfer allow", component: fileTransferComponent, button: "cwcAllowButton", answer: "0 view" },
            { tag: "file transfer deny", component: fileTransferComponent, button: "cwcFileDenyButton", answer: "2 view" },
        ]
    }
    function test_requestAnswers(data) {
        var dialog = openDialog(data.component)
        child(dialog, data.button).clicked()
        tryCompare(dialog, "visible", false)
        compare(uiTestDriver.takeCwcAnswers(), [data.answer])
    }

    function test_requestTitles_data() {
        return [
            { tag: "nobody named", requester: "", request: "Someone is trying to connect",
              fileTransfer: "Someone is requesting File Transfer Only access" },
            { tag: "a name", requester: "Ann", request: "Ann is trying to connect",
              fileTransfer: "Ann is requesting File Transfer Only access" },
            { tag: "markup stays text", requester: "<b>Ann</b>", request: "<b>Ann</b> is trying to connect",
              fileTransfer: "<b>Ann</b> is requesting File Transfer Only access" },
        ]
    }
    function test_requestTitles(data) {
        uiTestDriver.promptForConnectWithCode(data.requester, false)
        var request = openDialog(requestComponent)
        compare(child(request, "cwcRequestTitle").text, data.request)
        compare(child(request, "cwcRequestTitle").textFormat, Text.PlainText)
        var files = openDialog(fileTransferComponent)
        compare(child(files, "cwcFileTransferTitle").text, data.fileTransfer)
    }

    function test_requestClosedByTheFlagSendsNothing() {
        var component = Qt.createComponent("qrc:/qml/main.qml")
        var root = createTemporaryObject(component, testCase)
        tryCompare(root, "finishedLoading", true)
        uiTestDriver.promptForConnectWithCode("Ann", false)
        var dialog = null
        tryVerify(function() {
            dialog = findChild(root.mainWindow, "cwcRequestDialog")
            return dialog !== null && dialog.opened
        })
        uiSignalsBridge.showCwCRequestDialog = false
        tryCompare(dialog, "visible", false)
        compare(uiTestDriver.takeCwcAnswers(), [])
    }

    function test_appleServiceDialog_data() {
        return [
            { tag: "restart, don't show again", needsInstall: false, dontShow: true, sent: [false] },
            { tag: "install, don't show again", needsInstall: true, dontShow: true, sent: [true] },
            { tag: "install, ask again", needsInstall: true, dontShow: false, sent: [] },
        ]
    }
    function test_appleServiceDialog(data) {
        var dialog = createTemporaryObject(amdsComponent, testCase, { needsInstall: data.needsInstall })
        dialog.showDialog()
        var link = findChild(dialog.contentItem, "amdsLink")
        verify(link.text.indexOf(data.needsInstall ? "for installing AMDS." : "for starting AMDS.") > 0)
        findChild(dialog.contentItem, "amdsDontShowAgain").checked = data.dontShow
        findChild(dialog.contentItem, "amdsOkButton").clicked()
        compare(dialog.visible, false)
        compare(amdsSpy.count, data.sent.length)
        if (data.sent.length)
            compare(amdsSpy.signalArguments[0][0], data.sent[0])
    }

    function test_protectedContentClosesByItselfAndSendsNothing() {
        var dialog = createTemporaryObject(protectedComponent, testCase)
        dialog.autoCloseTimer.interval = 200  // the ten seconds, shortened
        dialog.showDialog()
        verify(dialog.autoCloseTimer.running)
        tryCompare(dialog, "visible", false, 3000)
        compare(protectedSpy.count, 0)
        verify(!dialog.autoCloseTimer.running)
        // Shown again, it waits the whole time anew; "Ok" sends the box's state.
        dialog.showDialog()
        verify(dialog.autoCloseTimer.running)
        findChild(dialog.contentItem, "protectedDontShowAgain").checked = true
        findChild(dialog.contentItem, "protectedOkButton").clicked()
        compare(protectedSpy.count, 1)
        compare(protectedSpy.signalArguments[0][0], true)
    }

    function test_photoshopFixAnswers() {
        var dialog = createTemporaryObject(adobeComponent, testCase)
        dialog.showDialog()
        verify(dialog.height >= 160)
        findChild(dialog.contentItem, "adobeNoButton").clicked()
        compare(dialog.visible, false)
        compare(adobeSpy.count, 0)
        dialog.showDialog()
        findChild(dialog.contentItem, "adobeYesButton").clicked()
        compare(adobeSpy.count, 1)
        compare(dialog.visible, false)
    }
}
