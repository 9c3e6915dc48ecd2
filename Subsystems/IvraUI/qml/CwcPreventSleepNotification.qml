import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.uienums 1.0

// After an unattended code is saved: the offer to switch on the two settings unattended access needs.
PopupIvra {
    id: root
    objectName: "preventSleepPrompt"
    width: 490 * Globals.displayScale
    height: 200 * Globals.displayScale

    function enable() {
        if (!uiSignalsBridge.checkboxScreenSharingEnabled)
            uiSignalsBridge.changeSettingCheckbox(UiEnums.SettingScreenSharingEnabled, true)
        if (!uiSignalsBridge.checkboxPreventSleep)
            uiSignalsBridge.changeSettingCheckbox(UiEnums.SettingPreventSleepEnabled, true)
        close()
    }

    ImageButton {
        objectName: "preventSleepCloseButton"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Globals.marginNormal
        iconBase: "close-x"
        toolTipText: qsTranslate("CwcPreventSleepNotification", "Close")
        onClicked: root.close()
    }
    Column {
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge - Globals.iconSize
        spacing: Globals.marginNormal
        TextIvra {
            text: qsTranslate("CwcPreventSleepNotification", "Enable Prevent Sleep?")
            fontSize: Globals.fontSizeXL
            weight: Font.Light
        }
        TextIvra {
            width: parent.width
            text: qsTranslate("CwcPreventSleepNotification", "Enable Prevent Sleep and Enable Screen Share for the best experience with Unattended Mode?")
            weight: Font.Light
            wrap: true
        }
        TextIvra {
            width: parent.width
            text: qsTranslate("CwcPreventSleepNotification", "This can be disabled and re-enabled in settings at any time.")
            weight: Font.Light
            wrap: true
        }
    }
    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        spacing: Globals.marginNormal
        SecondaryButton {
            objectName: "preventSleepCancelButton"
            text: qsTranslate("CwcPreventSleepNotification", "Cancel")
            onClicked: root.close()
        }
        PrimaryButton {
            objectName: "preventSleepEnableButton"
            text: qsTranslate("CwcPreventSleepNotification", "Enable")
            focus: true
            onClicked: root.enable()
        }
    }
}
