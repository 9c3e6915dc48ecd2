import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import com.ivra.uienums 1.0
import "qrc:/qml"

// The remote devices page: the Device ID entry, what Connect sends, the invalid state, the access rows
// (access is never switched on without a code), the connecting dialog's state table and the regeneration
// of this computer's Device ID.
TestCase {
    id: testCase
    name: "RemoteDevices"
    when: windowShown

    Window {
        id: window
        width: 700
        height: 600
        visible: true
        Item { id: stage; anchors.fill: parent }
    }

    SignalSpy { id: connectSpy; target: uiSignals; signalName: "connectWithCode" }
    SignalSpy { id: cancelSpy; target: uiSignals; signalName: "cancelConnectWithCode" }
    SignalSpy { id: attendedSpy; target: uiSignals; signalName: "enableAttendedAccess" }
    SignalSpy { id: unattendedSpy; target: uiSignals; signalName: "enableUnAttendedAccess" }
    SignalSpy { id: regenerateSpy; target: uiSignals; signalName: "regenerateDeviceID" }
    SignalSpy { id: noticeSpy; target: uiSignalsBridge; signalName: "showUpdateAccessDialog" }
    SignalSpy { id: sleepPromptSpy; target: uiSignalsBridge; signalName: "showPreventSleepModal" }

    Component { id: pageComponent; ConnectWithCodePage { anchors.fill: parent } }

    property var page: null

    function init() {
        uiTestDriver.setConnectWithCodeDeviceID("1234567890")
        uiTestDriver.setConnectWithCodeAccess(false, "", false, "")
        uiTestDriver.enableFileTransfer(true, UiEnums.FileTransferAllowForAllAccounts)
        uiTestDriver.reportSetting(UiEnums.SettingPreventSleepEnabled, true)
        uiTestDriver.reportSetting(UiEnums.SettingScreenSharingEnabled, true)
        uiSignalsBridge.cwcCodeInvalid = false
        uiSignalsBridge.showNewDeviceIDWarning = false
        uiSignalsBridge.showNewDeviceIDNotification = false
        uiSignalsBridge.cwcState = 0
        page = createTemporaryObject(pageComponent, stage)
        verify(page !== null)
        window.requestActivate()
        tryCompare(window, "active", true)
        wait(0)
        for (var spy of [connectSpy, cancelSpy, attendedSpy, unattendedSpy, regenerateSpy, noticeSpy, sleepPromptSpy])
            spy.clear()
    }

    function child(name) {
        var found = findChild(page, name)
        verify(found !== null, "no " + name)
        return found
    }

    function row(attended) { return attended ? page.localControls.attendedRow : page.localControls.unattendedRow }

    function typeInto(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Delete)
        for (var i = 0; i < text.length; ++i)
            keySequence(text[i] === " " ? "Space" : text[i])
    }

    function test_deviceIdEntry_data() {
        return [
            { tag: "letters, blanks and dashes dropped", typed: "12a3-45 67b890", shown: "1 234 567 890", valid: true },
            { tag: "nine digits", typed: "123456789", shown: "1 234 567 89", valid: false },
            { tag: "an eleventh digit is dropped", typed: "12345678901", shown: "1 234 567 890", valid: true },
            { tag: "one digit", typed: "7", shown: "7", valid: false },
            { tag: "no digits", typed: "abc-", shown: "", valid: false },
        ]
    }
    function test_deviceIdEntry(data) {
        var remote = page.remoteControls
        var field = child("deviceIdField")
        typeInto(field, data.typed)
        compare(field.text, data.shown)
        compare(field.cursorPosition, field.text.length)
        compare(remote.deviceIdInput.idLooksValid, data.valid)
        compare(child("cwcConnectButton").enabled, false, "no code yet")
        remote.accessCodeInput.text = "Code 123!"
        compare(child("cwcConnectButton").enabled, data.valid)
        // Pasted text is grouped the same way.
        field.text = data.typed
        compare(field.text, data.shown)
    }

    function test_connectSends_data() {
        return [
            { tag: "button", useReturn: false, access: UiEnums.FileTransferAllowForAllAccounts, ftChecked: false,
              offered: true, ftOnly: false },
            { tag: "return with file transfer only", useReturn: true, access: UiEnums.FileTransferAllowForAllAccounts,
              ftChecked: true, offered: true, ftOnly: true },
            { tag: "file transfer not open to all accounts", useReturn: true,
              access: UiEnums.FileTransferAllowForThisAccountOnly, ftChecked: true, offered: false, ftOnly: false },
        ]
    }
    function test_connectSends(data) {
        uiTestDriver.enableFileTransfer(true, data.access)
        var remote = page.remoteControls
        compare(child("fileTransferOnlyCheckbox").visible, data.offered)
        remote.fileTransferOnly.checked = data.ftChecked
        remote.deviceIdInput.text = "9876543210"
        child("accessCodeField").text = "Ab1!code"
        child("accessCodeField").forceActiveFocus()
        if (data.useReturn)
            keyClick(Qt.Key_Return)
        else
            mouseClick(child("cwcConnectButton"))
        compare(connectSpy.count, 1)
        compare(connectSpy.signalArguments[0][0], "9876543210")
        compare(connectSpy.signalArguments[0][1], "Ab1!code")
        compare(connectSpy.signalArguments[0][3], data.ftOnly)
        tryCompare(page.connectingDialog, "opened", true)
        page.connectingDialog.close()
    }

    function test_returnWithoutAFullIdSendsNothing() {
        page.remoteControls.deviceIdInput.text = "98765"
        child("accessCodeField").text = "Ab1!code"
        child("accessCodeField").forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(connectSpy.count, 0)
    }

    function test_editingClearsTheInvalidState_data() {
        return [ { tag: "device id", field: "deviceIdField" }, { tag: "access code", field: "accessCodeField" } ]
    }
    function test_editingClearsTheInvalidState(data) {
        var remote = page.remoteControls
        remote.deviceIdInput.text = "9876543210"
        remote.accessCodeInput.text = "wrong"
        mouseClick(child("cwcConnectButton"))
        uiTestDriver.connectWithCodeResponse(1)  // invalid
        verify(child("cwcInvalidText").visible)
        verify(Qt.colorEqual(remote.deviceIdInput.border.color, "#ff0909"))
        verify(Qt.colorEqual(remote.accessCodeInput.border.color, "#ff0909"))
        tryCompare(page.connectingDialog, "opened", false)
        typeInto(child(data.field), "1")
        verify(!child("cwcInvalidText").visible)
        verify(!Qt.colorEqual(remote.deviceIdInput.border.color, "#ff0909"))
        verify(!Qt.colorEqual(remote.accessCodeInput.border.color, "#ff0909"))
    }

    // Checking a box without a code only opens the dialog; Cancel unchecks it and sends "off".
    function test_checkWithoutACodeThenCancel_data() {
        return [ { tag: "attended", attended: true }, { tag: "unattended", attended: false } ]
    }
    function test_checkWithoutACodeThenCancel(data) {
        var r = row(data.attended)
        var spy = data.attended ? attendedSpy : unattendedSpy
        mouseClick(r.checkbox, 5, r.checkbox.height / 2)
        verify(r.checked)
        tryCompare(r.dialog, "opened", true)
        compare(spy.count, 0, "nothing is switched on without a code")
        mouseClick(findChild(r.dialog.contentItem, "accessCodeCancelButton"))
        tryCompare(r.dialog, "opened", false)
        verify(!r.checked)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], false)
        compare(spy.signalArguments[0][1], "")
    }

    function test_saveSwitchesAccessOnWithTheCode_data() {
        return [ { tag: "attended", attended: true, prompt: 0 }, { tag: "unattended", attended: false, prompt: 1 } ]
    }
    function test_saveSwitchesAccessOnWithTheCode(data) {
        uiTestDriver.reportSetting(UiEnums.SettingPreventSleepEnabled, false)
        sleepPromptSpy.clear()
        var r = row(data.attended)
        var spy = data.attended ? attendedSpy : unattendedSpy
        r.checkbox.forceActiveFocus()
        keyClick(Qt.Key_Space)
        tryCompare(r.dialog, "opened", true)
        findChild(r.dialog.contentItem, "accessCodeInput").text = "Harbour 7!"
        findChild(r.dialog.contentItem, "confirmAccessCodeInput").text = "Harbour 7!"
        mouseClick(findChild(r.dialog.contentItem, "accessCodeSaveButton"))
        tryCompare(r.dialog, "opened", false)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], true)
        compare(spy.signalArguments[0][1], "Harbour 7!")
        compare(r.code, "Harbour 7!")
        verify(r.checked)
        compare(sleepPromptSpy.count, data.prompt, "unattended access asks for prevent sleep")
    }

    function test_aDuplicateUnattendedCodeIsRefused() {
        uiTestDriver.setConnectWithCodeAccess(true, "Same code 1!", false, "")
        wait(0)
        attendedSpy.clear()
        var r = row(false)
        mouseClick(r.checkbox, 5, r.checkbox.height / 2)
        tryCompare(r.dialog, "opened", true)
        findChild(r.dialog.contentItem, "accessCodeInput").text = "Same code 1!"
        findChild(r.dialog.contentItem, "confirmAccessCodeInput").text = "Same code 1!"
        mouseClick(findChild(r.dialog.contentItem, "accessCodeSaveButton"))
        tryCompare(r.dialog, "opened", false)
        compare(noticeSpy.count, 1)
        compare(noticeSpy.signalArguments[0][0], false)  // the unattended code
        compare(noticeSpy.signalArguments[0][1], false)
        for (var i = 0; i < unattendedSpy.count; ++i)
            compare(unattendedSpy.signalArguments[i][0], false, "never switched on")
        compare(r.code, "", "the row keeps its previous code")
        verify(!r.checked)
        compare(findChild(r.dialog.contentItem, "accessCodeInput").text, "")
    }

    // Checking a box whose code equals the other, checked, row's code asks for a new code.
    function test_checkingWithTheOtherRowsCode() {
        uiTestDriver.setConnectWithCodeAccess(true, "Same code 1!", false, "Same code 1!")
        wait(0)
        var r = row(false)
        verify(!r.checked)
        mouseClick(r.checkbox, 5, r.checkbox.height / 2)
        tryCompare(r.dialog, "opened", true)
        verify(r.dialog.openedOnUpdateCodeRequest)
        compare(noticeSpy.count, 1)
        compare(noticeSpy.signalArguments[0][0], false)
        compare(noticeSpy.signalArguments[0][1], true)
        mouseClick(findChild(r.dialog.contentItem, "accessCodeCancelButton"))
        tryCompare(r.dialog, "opened", false)
        verify(!r.checked, "Cancel after an update request unchecks even with a code")
    }

    function test_unattendedWithACodeAsksForTheSettingsItNeeds_data() {
        return [
            { tag: "both on", sleep: true, sharing: true, prompts: 0 },
            { tag: "prevent sleep off", sleep: false, sharing: true, prompts: 1 },
            { tag: "screen sharing off", sleep: true, sharing: false, prompts: 1 },
        ]
    }
    function test_unattendedWithACodeAsksForTheSettingsItNeeds(data) {
        uiTestDriver.setConnectWithCodeAccess(false, "", false, "Granite#42")
        uiTestDriver.reportSetting(UiEnums.SettingPreventSleepEnabled, data.sleep)
        uiTestDriver.reportSetting(UiEnums.SettingScreenSharingEnabled, data.sharing)
        wait(0)
        sleepPromptSpy.clear()
        var r = row(false)
        mouseClick(r.checkbox, 5, r.checkbox.height / 2)
        compare(r.dialog.opened, false)
        compare(unattendedSpy.count, 1)
        compare(unattendedSpy.signalArguments[0][0], true)
        compare(unattendedSpy.signalArguments[0][1], "Granite#42")
        compare(sleepPromptSpy.count, data.prompts)
    }

    // Unattended access is never switched on with a code shorter than 8 characters (one kept from an
    // earlier version may be): the dialog opens and says why. Attended access takes such a code.
    function test_aShortUnattendedCodeIsNotSwitchedOn_data() {
        return [
            { tag: "unattended, seven characters", attended: false, code: "Abc1!23", refused: true },
            { tag: "unattended, eight characters", attended: false, code: "Abc1!234", refused: false },
            { tag: "attended, seven characters", attended: true, code: "Abc1!23", refused: false },
        ]
    }
    function test_aShortUnattendedCodeIsNotSwitchedOn(data) {
        if (data.attended)
            uiTestDriver.setConnectWithCodeAccess(false, data.code, false, "")
        else
            uiTestDriver.setConnectWithCodeAccess(false, "", false, data.code)
        wait(0)
        var r = row(data.attended)
        var spy = data.attended ? attendedSpy : unattendedSpy
        mouseClick(r.checkbox, 5, r.checkbox.height / 2)
        var notice = findChild(r.dialog.contentItem, "shortCodeNotice")
        verify(notice !== null)
        if (!data.refused) {
            compare(r.dialog.opened, false)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], true)
            compare(spy.signalArguments[0][1], data.code)
            return
        }
        tryCompare(r.dialog, "opened", true)
        compare(spy.count, 0, "not switched on with the short code")
        verify(notice.visible)
        compare(notice.text, "Unattended access needs an access code of at least 8 characters. Please set a new access code.")
        verify(notice.height > 0)
        // A new code that keeps the dialog's rules switches it on.
        findChild(r.dialog.contentItem, "accessCodeInput").text = "Harbour 7!"
        findChild(r.dialog.contentItem, "confirmAccessCodeInput").text = "Harbour 7!"
        mouseClick(findChild(r.dialog.contentItem, "accessCodeSaveButton"))
        tryCompare(r.dialog, "opened", false)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], true)
        compare(spy.signalArguments[0][1], "Harbour 7!")
        // Opened again to change the code: no notice.
        mouseClick(findChild(r, "unattendedChangeCode"))
        tryCompare(r.dialog, "opened", true)
        verify(!notice.visible)
        mouseClick(findChild(r.dialog.contentItem, "accessCodeCancelButton"))
        tryCompare(r.dialog, "opened", false)
    }

    // Cancel on the notice leaves the box unchecked and unattended access off.
    function test_cancellingTheShortCodeNoticeUnchecks() {
        uiTestDriver.setConnectWithCodeAccess(false, "", false, "Abc1!23")
        wait(0)
        var r = row(false)
        mouseClick(r.checkbox, 5, r.checkbox.height / 2)
        tryCompare(r.dialog, "opened", true)
        mouseClick(findChild(r.dialog.contentItem, "accessCodeCancelButton"))
        tryCompare(r.dialog, "opened", false)
        verify(!r.checked)
        for (var i = 0; i < unattendedSpy.count; ++i)
            compare(unattendedSpy.signalArguments[i][0], false, "never switched on")
    }

    function test_bridgeCancelsAndOpensTheDialogs() {
        var attended = row(true), unattended = row(false)
        mouseClick(attended.checkbox, 5, attended.checkbox.height / 2)
        tryCompare(attended.dialog, "opened", true)
        uiSignalsBridge.cancelAccessCodeUpdate()
        tryCompare(attended.dialog, "opened", false)
        verify(!attended.checked)
        // While the attended dialog is open, the unattended one is not opened over it.
        mouseClick(attended.checkbox, 5, attended.checkbox.height / 2)
        tryCompare(attended.dialog, "opened", true)
        uiSignalsBridge.openUnattendedAccessCodeDialog()
        wait(50)
        verify(!unattended.dialog.opened)
        mouseClick(findChild(attended.dialog.contentItem, "accessCodeCancelButton"))
        tryCompare(attended.dialog, "opened", false)
        uiSignalsBridge.openUnattendedAccessCodeDialog()
        tryCompare(unattended.dialog, "opened", true)
        verify(unattended.checked)
        mouseClick(findChild(unattended.dialog.contentItem, "accessCodeCancelButton"))
        tryCompare(unattended.dialog, "opened", false)
    }

    function test_connectingDialogStates_data() {
        var connecting = "Connecting to Remote Device"
        return [
            { tag: "validating", state: 1, title: "Validating Device ID and Access Code", message: "Please wait ...", button: "Cancel" },
            { tag: "waiting", state: 2, title: connecting, message: "Please wait for the Remote Device to accept your Remote Access Request.", button: "Cancel" },
            { tag: "rejected", state: 4, title: connecting, message: "Connection request was rejected", button: "Ok" },
            { tag: "rejected, then idle", state: 4, then: 0, title: connecting, message: "Connection request was rejected", button: "Ok" },
            { tag: "disabled", state: 5, title: connecting, message: "Remote device is unavailable.", button: "Ok" },
            { tag: "failed", state: 6, title: connecting, message: "Connection to remote device failed", button: "Ok" },
        ]
    }
    function test_connectingDialogStates(data) {
        var dialog = page.connectingDialog
        page.remoteControls.deviceIdInput.text = "9876543210"
        page.remoteControls.accessCodeInput.text = "Ab1!code"
        mouseClick(child("cwcConnectButton"))
        tryCompare(dialog, "opened", true)
        compare(findChild(dialog.contentItem, "cwcConnectingTitle").text, "Connecting to Remote Device")
        compare(findChild(dialog.contentItem, "cwcConnectingMessage").text, "Please wait ...")
        uiSignalsBridge.cwcState = 0
        uiSignalsBridge.cwcState = data.state
        if (data.then !== undefined)
            uiSignalsBridge.cwcState = data.then
        compare(findChild(dialog.contentItem, "cwcConnectingTitle").text, data.title)
        compare(findChild(dialog.contentItem, "cwcConnectingMessage").text, data.message)
        var button = findChild(dialog.contentItem, "cwcConnectingButton")
        compare(button.text, data.button)
        mouseClick(button)
        tryCompare(dialog, "opened", false)
        compare(cancelSpy.count, 1, "whatever it reads, the button cancels the request")
        compare(cancelSpy.signalArguments[0][0], "9876543210")
        compare(cancelSpy.signalArguments[0][1], "Ab1!code")
    }

    function test_connectingDialogClosesByItself_data() {
        return [ { tag: "invalid", state: 3, afterMs: 0 }, { tag: "connected", state: 7, afterMs: 2000 } ]
    }
    function test_connectingDialogClosesByItself(data) {
        var dialog = page.connectingDialog
        page.remoteControls.deviceIdInput.text = "9876543210"
        page.remoteControls.accessCodeInput.text = "Ab1!code"
        mouseClick(child("cwcConnectButton"))
        tryCompare(dialog, "opened", true)
        uiSignalsBridge.cwcState = data.state
        if (data.afterMs > 0) {
            verify(findChild(dialog.contentItem, "cwcConnectedView").visible)
            verify(!findChild(dialog.contentItem, "cwcConnectingButton").visible)
            wait(data.afterMs - 500)
            verify(dialog.opened, "still showing the success")
        }
        tryCompare(dialog, "opened", false, 2000)
        compare(cancelSpy.count, 0)
    }

    function test_regenerateTheDeviceId() {
        var dialog = page.regenerateDialog
        var badge = child("newIdNotification")
        compare(child("deviceIdText").text, "1 234 567 890")
        // "No" sends nothing and closes.
        child("regenerateDeviceId").forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryCompare(dialog, "opened", true)
        mouseClick(findChild(dialog.contentItem, "regenerateNoButton"))
        tryCompare(dialog, "opened", false)
        compare(uiSignalsBridge.showNewDeviceIDWarning, false)
        compare(regenerateSpy.count, 0)
        // "Yes" twice in a run shows the "New" badge each time, green box included.
        for (var round = 1; round <= 2; ++round) {
            mouseClick(child("regenerateDeviceId"))
            tryCompare(dialog, "opened", true)
            mouseClick(findChild(dialog.contentItem, "regenerateYesButton"))
            tryCompare(dialog, "opened", false)
            compare(regenerateSpy.count, round)
            verify(badge.visible, "round " + round)
            verify(Qt.colorEqual(child("deviceIdBackground").color, "#98ebbf"))
            tryCompare(uiSignalsBridge, "showNewDeviceIDNotification", false, 5000)
            verify(!badge.visible)
            verify(Qt.colorEqual(child("deviceIdBackground").color, "#cbe7f6"))
        }
    }
}
