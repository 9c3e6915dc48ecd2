import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0
import com.ivra.uienums 1.0

// The user's settings. Every row shows what the controller holds and sends the user's changes to it.
Item {
    id: root
    objectName: "settingsPageRoot"
    property alias flickable: flick
    // Asks the main window for the Android driver installer.
    signal openAndroidInstaller()

    readonly property var b: uiSignalsBridge
    readonly property int wheelStep: 95  // pixels per wheel notch, whatever the display scale

    TextIvra {
        id: title
        x: Globals.marginNormal
        y: Globals.marginLarge
        text: qsTranslate("SettingsPage", "Settings")
        fontSize: Globals.fontSizeM
        bold: true
    }

    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            var item = root.Window.window ? root.Window.window.activeFocusItem : null
            for (var p = item; p; p = p.parent) {
                if (p === rows) {
                    flick.ensureVisible(item)
                    return
                }
            }
        }
    }

    Flickable {
        id: flick
        objectName: "settingsFlickable"
        anchors.top: title.bottom
        anchors.topMargin: Globals.marginNormal
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: rows.implicitHeight + Globals.marginLarge
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        maximumFlickVelocity: 800
        flickDeceleration: 5000
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

        // A control reached with Tab is scrolled into view.
        function ensureVisible(item) {
            if (!item)
                return
            var p = item.mapToItem(rows, 0, 0)
            var end = Math.max(0, contentHeight - height)
            if (p.y < contentY)
                contentY = Math.max(0, p.y - Globals.marginNormal)
            else if (p.y + item.height > contentY + height)
                contentY = Math.min(end, p.y + item.height - height + Globals.marginNormal)
        }
        function scrollByNotches(notches) {
            var end = Math.max(0, contentHeight - height)
            contentY = Math.min(end, Math.max(0, contentY - notches * root.wheelStep))
        }
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: {
                flick.scrollByNotches(wheel.angleDelta.y / 120)
                wheel.accepted = true
            }
        }

        Column {
            id: rows
            x: Globals.marginNormal
            width: flick.width - 2 * Globals.marginNormal - Globals.marginNormal
            spacing: Globals.marginNormal

            SettingTwoButton {
                objectName: "settingAutoUpdate"
                width: parent.width
                visible: !b.registryAutoUpdateDisabled
                text: qsTranslate("SettingsPage", "Auto Update App")
                setting: UiEnums.SettingAutoUpdate
                bridgeChecked: b.checkboxAutoUpdate
                explanations: [qsTranslate("SettingsPage", "We recommend enabling this setting in case Ivra has critical updates.")]
                buttonText: qsTranslate("SettingsPage", "Check for Updates")
                secondButtonText: qsTranslate("SettingsPage", "Configure Updates")
                onButtonClicked: b.checkForUpdates()
                onSecondButtonClicked: b.configureUpates()
            }
            SettingCheckbox {
                objectName: "settingOpenAtLogin"
                width: parent.width
                text: qsTranslate("SettingsPage", "Open App at Login")
                setting: UiEnums.SettingOpenAtLogin
                bridgeChecked: b.checkboxOpenAtLogin
                explanations: [qsTranslate("SettingsPage", "We recommend enabling this setting so you can just plug in and get Ivra started."),
                               qsTranslate("SettingsPage", "When idle, Ivra uses fewer resources than a single web browser tab.")]
            }
            SettingCheckbox {
                objectName: "settingBackupWifi"
                width: parent.width
                visible: b.enableIvraMorvaBackup && !b.registryIvraMorvaDisabled
                text: qsTranslate("SettingsPage", "Enable Backup Wireless Connections")
                setting: UiEnums.SettingEnableIvraMorvaBackupWifi
                bridgeChecked: b.checkboxEnableIvraMorvaBackupWifi
                explanations: [qsTranslate("SettingsPage", "Check this box if you want your PC to be able to connect wirelessly when USB connection ends.")]
            }
            SettingTwoCheckbox {
                objectName: "settingSharing"
                width: parent.width
                visible: !b.registryRDPDisabled
                text: qsTranslate("SettingsPage", "Screen Sharing Enabled")
                secondText: qsTranslate("SettingsPage", "Audio Sharing Enabled")
                setting: UiEnums.SettingScreenSharingEnabled
                secondSetting: UiEnums.SettingAudioSharingEnabled
                bridgeChecked: b.checkboxScreenSharingEnabled
                secondBridgeChecked: b.checkboxAudioSharingEnabled
            }
            SettingCheckbox {
                objectName: "settingClipboard"
                width: parent.width
                visible: b.showClipboardSync
                text: qsTranslate("SettingsPage", "Synchronize Clipboards")
                setting: UiEnums.SettingClipboardSyncEnabled
                bridgeChecked: b.checkboxClipboardSyncEnabled
                explanations: [qsTranslate("SettingsPage", "Synchronize the clipboard for sharing text between Ivra sessions. Must be enabled on both devices.")]
            }
            SettingCheckbox {
                objectName: "settingOrientationAnimation"
                width: parent.width
                text: qsTranslate("SettingsPage", "Show Monitor Orientation Animation")
                setting: UiEnums.SettingShowMonitorOrientationAnimation
                bridgeChecked: b.checkboxShowMonitorOrientationAnimation
                explanations: [qsTranslate("SettingsPage", "After an Extend connection is made, a monitor orientation animation is shown on all connected devices.")]
            }
            SettingCheckbox {
                objectName: "settingMorva"
                width: parent.width
                visible: b.enableMorvaFromFeatureFlag && !b.registryIvraMorvaDisabled
                text: qsTranslate("SettingsPage", "Enable Ivra Morva")
                setting: UiEnums.SettingEnableIvraMorva
                bridgeChecked: b.checkboxEnableIvraMorva
                explanations: [qsTranslate("SettingsPage", "Check this box if you want your PC to be able to connect wirelessly.")]
            }
            SettingCheckbox {
                id: preventSleep
                objectName: "settingPreventSleep"
                width: parent.width
                visible: b.showPreventSleepSetting
                text: qsTranslate("SettingsPage", "Prevent System Sleep")
                setting: UiEnums.SettingPreventSleepEnabled
                bridgeChecked: b.checkboxPreventSleep
                explanations: [qsTranslate("SettingsPage", "This prevents your device from going into sleep mode while Ivra is running.")]
                warningText: qsTranslate("SettingsPage", "*Prevent Sleep requires Secure Login to work with current screen saver settings")
                warningVisible: checked && b.screenSaverPasswordEnabled && !b.checkboxRunAsSystemService
            }
            SettingCheckbox {
                objectName: "settingSecureLogin"
                width: parent.width
                visible: b.showRunAsServiceSetting
                text: qsTranslate("SettingsPage", "Enable Secure Remote Login")
                setting: UiEnums.SettingsRunAsSystemService
                bridgeChecked: b.checkboxRunAsSystemService
                explanations: [qsTranslate("SettingsPage", "Enabling this allows Ivra to run as a system service and remotely connect to this PC through Ivra when the screen is locked or signed out of the user account."),
                               qsTranslate("SettingsPage", "Disabling this prevents Ivra from remotely connecting when the user is logged out of their user account.")]
                warningText: qsTranslate("SettingsPage", "*Please restart Ivra for this setting to take effect.")
                warningVisible: b.showRestartMessage
                warningButtonText: qsTranslate("SettingsPage", "Restart Ivra Now")
                onWarningButtonClicked: b.restartApplication()
            }
            SettingCheckbox {
                objectName: "settingPrivacyMode"
                width: parent.width
                visible: b.privacyModeVisible && b.isRunningAsSystem && b.showRunAsServiceSetting
                settingEnabled: b.isRunningAsSystem
                text: qsTranslate("SettingsPage", "Enable Privacy Mode")
                setting: UiEnums.SettingsPrivacyMode
                bridgeChecked: b.checkboxPrivacyMode
                explanations: [qsTranslate("SettingsPage", "Enabling this will add a layer of privacy by blanking the screen and disabling the keyboard and mouse when a device establishes a remote mirrored connection. Requires Enable Secure Remote Login.")]
            }
            SettingCombo {
                objectName: "settingLock"
                width: parent.width
                visible: b.isRunningAsSystem && b.showRunAsServiceSetting
                text: qsTranslate("SettingsPage", "Lock computer on remote disconnect")
                options: [qsTranslate("SettingsPage", "Auto"), qsTranslate("SettingsPage", "Always"),
                          qsTranslate("SettingsPage", "Never")]
                bridgeIndex: b.lockOnRemoteDisconnect
                onChoiceChanged: b.setLockOnRemoteDisconnect(index)
            }
            SettingCheckbox {
                objectName: "settingNotification"
                width: parent.width
                text: qsTranslate("SettingsPage", "Show a desktop notification when connected")
                setting: UiEnums.SettingNotificationWhenConnected
                bridgeChecked: b.checkboxNotificationWhenConnected
            }
            SettingTwoCheckbox {
                objectName: "settingEncoding"
                width: parent.width
                text: qsTranslate("SettingsPage", "Enable hardware accelerated encoding")
                secondText: qsTranslate("SettingsPage", "Prefer HEVC Encoding when available (Note: HEVC will provide better picture quality at the expense of higher GPU and CPU usage).")
                setting: UiEnums.SettingsEnableHwAcceleration
                secondSetting: UiEnums.SettingEnableHEVCEncoding
                bridgeChecked: b.checkboxEnableHwAcceleration
                secondBridgeChecked: b.checkboxEnableHEVCEncoding
            }
            SettingCheckbox {
                objectName: "settingPhotoshopFix"
                width: parent.width
                visible: b.showPhotoshopFixSetting
                text: qsTranslate("SettingsPage", "Enable Adobe Photoshop Stylus Fix")
                setting: UiEnums.SettingAutoPhotoshopFix
                bridgeChecked: b.checkboxAutoPhotoshopFix
                request: function(setting, checked) { b.changePhotoshopFixSetting(setting, checked) }
                explanations: [qsTranslate("SettingsPage", "We recommend enabling this setting so that Adobe Photoshop will work properly with the stylus."),
                               qsTranslate("SettingsPage", "Note that while enabled the Wacom Tablet may not work properly with Adobe Photoshop.  Please disable, to restore Wacom Tablet functionality.")]
            }
            SettingCheckbox {
                objectName: "settingDiagnostics"
                width: parent.width
                text: qsTranslate("SettingsPage", "Automatically send diagnostic usage data to Ivra")
                setting: UiEnums.SettingsSendDiagnosticsData
                bridgeChecked: b.checkboxSendDiagnosticsData
            }
            SettingCheckbox {
                objectName: "settingAndroid"
                width: parent.width
                text: qsTranslate("SettingsPage", "Enable Android Support")
                setting: UiEnums.SettingsEnableUSBSupport
                bridgeChecked: b.checkboxEnableUSBSupport
                buttonText: qsTranslate("SettingsPage", "Install Android Driver")
                onButtonClicked: root.openAndroidInstaller()
                explanations: [qsTranslate("SettingsPage", "Android USB support must be enabled first before Android devices can connect to this PC through a wired connection."),
                               qsTranslate("SettingsPage", "Please note that other apps on this PC may not be able to access the Android device while this is enabled."),
                               qsTranslate("SettingsPage", "If your Android device is not connecting via USB, please try installing an alternative driver.")]
            }
            SettingCombo {
                objectName: "settingTheme"
                width: parent.width
                text: qsTranslate("SettingsPage", "Theme")
                options: [qsTranslate("SettingsPage", "Use System Theme"), qsTranslate("SettingsPage", "Light"),
                          qsTranslate("SettingsPage", "Dark")]
                bridgeIndex: b.themeSetting
                onChoiceChanged: b.setNewTheme(index)
            }
            SettingFileTransferUserAccess {
                objectName: "settingFileTransferAccess"
                width: parent.width
                visible: b.isFileTransferFeatureAvailable
            }
            TextIvra {
                objectName: "advancedSecurityHeading"
                visible: b.isUserSignedIn  // the account's e-mails: only with an account
                topPadding: Globals.marginSmall
                text: qsTranslate("SettingsPage", "Advanced Security Options")
                fontSize: Globals.fontSizeL
                bold: true
            }
            SettingCheckbox {
                objectName: "settingEmailNewDevice"
                width: parent.width
                visible: b.isUserSignedIn
                text: qsTranslate("SettingsPage", "Send an email when a new device logs in")
                setting: UiEnums.SettingSendEmailNewDeviceLogsIn
                bridgeChecked: b.checkboxSendEmailNewDeviceLogsIn
            }
            SettingCheckbox {
                objectName: "settingEmailAuthenticates"
                width: parent.width
                visible: b.isUserSignedIn
                text: qsTranslate("SettingsPage", "Send an email when a host authenticates a connection")
                setting: UiEnums.SettingSendEmailHostAuthenticatesConnection
                bridgeChecked: b.checkboxSendEmailHostAuthenticatesConnection
            }
            SettingCheckbox {
                objectName: "settingEmailReceives"
                width: parent.width
                visible: b.isUserSignedIn
                text: qsTranslate("SettingsPage", "Send an email when a host receives a connection")
                setting: UiEnums.SettingSendEmailHostReceivesConnection
                bridgeChecked: b.checkboxSendEmailHostReceivesConnection
            }
        }
    }
}
