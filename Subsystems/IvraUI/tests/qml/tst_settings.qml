import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import com.ivra.uienums 1.0
import "qrc:/qml"

// The settings page: which rows show, what a change sends, and that every box shows what the controller
// reports; and the Android driver installer reached from it.
TestCase {
    id: testCase
    name: "Settings"
    when: windowShown
    width: 710
    height: 600

    SignalSpy { id: settingSpy; target: uiSignals; signalName: "settingCheckboxChanged" }
    SignalSpy { id: themeSpy; target: uiSignals; signalName: "toUI_setTheme" }
    SignalSpy { id: fileAccessSpy; target: uiSignals; signalName: "setFileTransferSetting" }
    SignalSpy { id: installSpy; target: uiSignals; signalName: "androidInstallDriver" }
    SignalSpy { id: filterSpy; target: uiSignals; signalName: "androidFilterCheckboxChanged" }

    // Rows are shown or hidden: they live in a window that is itself shown.
    Window { id: stage; width: 710; height: 600; visible: true }

    Component { id: pageComponent; SettingsPage { width: 710; height: 600 } }
    Component { id: installerComponent; AndroidDriverInstaller { width: 710; height: 600 } }

    // The flags the rows depend on, all at the values that show the most rows.
    readonly property var flags: ({
        registryAutoUpdateDisabled: false, enableIvraMorvaBackup: true, registryIvraMorvaDisabled: false,
        registryRDPDisabled: false, showClipboardSync: true, enableMorvaFromFeatureFlag: true,
        showPreventSleepSetting: true, showRunAsServiceSetting: true, privacyModeVisible: true,
        isRunningAsSystem: true, showPhotoshopFixSetting: true, isFileTransferFeatureAvailable: true })

    function init() {
        for (var name in flags)
            uiSignalsBridge[name] = flags[name]
        for (var s of [UiEnums.SettingOpenAtLogin, UiEnums.SettingScreenSharingEnabled,
                       UiEnums.SettingAudioSharingEnabled, UiEnums.SettingPreventSleepEnabled,
                       UiEnums.SettingsRunAsSystemService])
            uiTestDriver.reportSetting(s, false)
        uiTestDriver.enableFileTransfer(true, UiEnums.FileTransferAllowForThisAccountOnly)
        for (var spy of [settingSpy, themeSpy, fileAccessSpy, installSpy, filterSpy])
            spy.clear()
    }
    function cleanup() {
        for (var name in flags)
            uiSignalsBridge[name] = flags[name]
        uiTestDriver.setTheme(false)
    }

    function makePage() {
        var page = createTemporaryObject(pageComponent, stage.contentItem)
        verify(page !== null)
        return page
    }
    function row(page, name) {
        var found = findChild(page, name)
        verify(found !== null, "no " + name)
        return found
    }

    // Each row with the flags that hide it (set one at a time), and a flag that must not hide it.
    function test_rowVisibility_data() {
        return [
            { tag: "auto update", row: "settingAutoUpdate", hiders: { registryAutoUpdateDisabled: true } },
            { tag: "backup wifi", row: "settingBackupWifi", hiders: { enableIvraMorvaBackup: false, registryIvraMorvaDisabled: true } },
            { tag: "sharing", row: "settingSharing", hiders: { registryRDPDisabled: true } },
            { tag: "clipboard", row: "settingClipboard", hiders: { showClipboardSync: false } },
            { tag: "morva", row: "settingMorva", hiders: { enableMorvaFromFeatureFlag: false, registryIvraMorvaDisabled: true } },
            { tag: "prevent sleep", row: "settingPreventSleep", hiders: { showPreventSleepSetting: false } },
            { tag: "secure login", row: "settingSecureLogin", hiders: { showRunAsServiceSetting: false } },
            { tag: "privacy", row: "settingPrivacyMode", hiders: { privacyModeVisible: false, isRunningAsSystem: false, showRunAsServiceSetting: false } },
            { tag: "lock", row: "settingLock", hiders: { isRunningAsSystem: false, showRunAsServiceSetting: false } },
            { tag: "photoshop", row: "settingPhotoshopFix", hiders: { showPhotoshopFixSetting: false } },
            { tag: "file transfer", row: "settingFileTransferAccess", hiders: { isFileTransferFeatureAvailable: false } },
            { tag: "open at login", row: "settingOpenAtLogin", hiders: {} },
            { tag: "theme", row: "settingTheme", hiders: {} },
            { tag: "e-mail on new device", row: "settingEmailNewDevice", hiders: {} },
        ]
    }
    function test_rowVisibility(data) {
        var page = makePage()
        var r = row(page, data.row)
        verify(r.visible, "shown with every flag set")
        for (var name in data.hiders) {
            uiSignalsBridge[name] = data.hiders[name]
            verify(!r.visible, name + " hides it")
            uiSignalsBridge[name] = flags[name]
            verify(r.visible)
        }
        // A flag of another row leaves it alone.
        uiSignalsBridge.showClipboardSync = data.row === "settingClipboard"
        verify(r.visible)
    }

    function test_refusedChangeReverts() {
        var page = makePage()
        var r = row(page, "settingOpenAtLogin")
        r.checkbox.toggle()
        verify(r.checkbox.checked, "the box answers the click at once")
        compare(settingSpy.count, 1)
        compare(settingSpy.signalArguments[0][0], UiEnums.SettingOpenAtLogin)
        compare(settingSpy.signalArguments[0][1], true)
        uiTestDriver.reportSetting(UiEnums.SettingOpenAtLogin, false)  // the controller refuses
        verify(!r.checkbox.checked)
        uiTestDriver.reportSetting(UiEnums.SettingOpenAtLogin, true)  // and later takes it
        verify(r.checkbox.checked)
    }

    function test_audioFollowsScreenSharing() {
        var page = makePage()
        var r = row(page, "settingSharing")
        r.secondCheckbox.toggle()
        compare(settingSpy.count, 0, "audio cannot change while screen sharing is off")
        uiTestDriver.reportSetting(UiEnums.SettingScreenSharingEnabled, true)
        r.secondCheckbox.toggle()
        compare(settingSpy.count, 1)
        compare(settingSpy.signalArguments[0][0], UiEnums.SettingAudioSharingEnabled)
    }

    function test_preventSleepWarning_data() {
        return [
            { tag: "checked, password, no service", checked: true, password: true, service: false, shown: true },
            { tag: "service on", checked: true, password: true, service: true, shown: false },
            { tag: "no password", checked: true, password: false, service: false, shown: false },
            { tag: "unchecked", checked: false, password: true, service: false, shown: false },
        ]
    }
    function test_preventSleepWarning(data) {
        uiSignalsBridge.screenSaverPasswordEnabled = data.password
        uiTestDriver.reportSetting(UiEnums.SettingsRunAsSystemService, data.service)
        uiTestDriver.reportSetting(UiEnums.SettingPreventSleepEnabled, data.checked)
        var page = makePage()
        var warning = findChild(page, "settingPreventSleepWarning")
        compare(warning.parent.visible, data.shown)
        if (data.shown) {
            row(page, "settingPreventSleep").checkbox.toggle()  // unchecking hides it at once
            compare(warning.parent.visible, false)
        }
    }

    function test_themeChoiceSendsItsIndex() {
        var page = makePage()
        var combo = findChild(page, "settingThemeCombo")
        themeSpy.clear()
        combo.currentIndex = 2
        verify(themeSpy.count >= 1)
        compare(themeSpy.signalArguments[0][0], UiEnums.ThemeDark)
        compare(uiSignalsBridge.themeSetting, UiEnums.ThemeDark)
    }

    function test_radioFollowsTheBridge() {
        var page = makePage()
        var allowMe = findChild(page, "radioAllowOnlyMe")
        var disallow = findChild(page, "radioDisallow")
        verify(allowMe.checked && !disallow.checked)
        disallow.choose()
        compare(fileAccessSpy.count, 1)
        compare(fileAccessSpy.signalArguments[0][0], UiEnums.FileTransferDisallow)
        compare(disallow.checked, uiSignalsBridge.fileTransferUserAccess === UiEnums.FileTransferDisallow)
        // Whatever the controller then reports is what the two buttons show, one at a time.
        uiTestDriver.enableFileTransfer(true, UiEnums.FileTransferAllowForThisAccountOnly)
        verify(allowMe.checked && !disallow.checked)
        uiTestDriver.enableFileTransfer(true, UiEnums.FileTransferDisallow)
        verify(!allowMe.checked && disallow.checked)
    }

    function test_wheelScrollsByNotches() {
        var page = makePage()
        var flick = page.flickable
        verify(flick.contentHeight - flick.height > 285)
        flick.scrollByNotches(-3)
        compare(flick.contentY, 285)
        flick.scrollByNotches(-1000)
        compare(flick.contentY, flick.contentHeight - flick.height)
        flick.scrollByNotches(1000)
        compare(flick.contentY, 0)
        // Not multiplied by the display scale.
        Globals.displayScale = 2
        flick.scrollByNotches(-1)
        compare(flick.contentY, 95)
        Globals.displayScale = 1
    }

    function test_androidInstallerSelection() {
        uiSignalsBridge.androidDevices = ["Pixel 8", "Galaxy Tab S9"]
        var page = createTemporaryObject(installerComponent, stage.contentItem)
        var install = findChild(page, "installUsbDriverButton")
        verify(!install.enabled, "nothing chosen, nothing to install")
        page.deviceList.checkedIndex = 1
        compare(uiSignalsBridge.selectedAndroidDevice, "Galaxy Tab S9")
        verify(install.enabled)
        install.clicked()
        compare(installSpy.count, 1)
        compare(installSpy.signalArguments[0][0], "Galaxy Tab S9")
        // Leaving the page drops the choice: a later install sends nothing.
        page.visible = false
        compare(uiSignalsBridge.selectedAndroidDevice, "")
        compare(filterSpy.count, 0)
        page.visible = true
        // Shown again, it asks for the bus's devices anew, with the box's filter.
        compare(filterSpy.count, 1)
        compare(filterSpy.signalArguments[0][0], true)
        uiSignalsBridge.androidUSBButtonClicked()
        compare(installSpy.count, 1)
        page.vendorFilter.toggle()
        compare(filterSpy.count, 2)
        compare(filterSpy.signalArguments[1][0], false)
    }
}
