import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Sets a new attended or unattended access code: typed twice, under four strength rules.
PopupIvra {
    id: root
    objectName: "accessCodeDialog"
    property bool attended: true
    property bool openedOnUpdateCodeRequest: false
    // Opened because the unattended code in force is too short to switch unattended access on.
    property bool shortCodeRefused: false
    readonly property int minimumLength: 8
    property string code: ""
    readonly property string firstInput: codeInput.text
    readonly property string secondInput: confirmInput.text
    readonly property bool ruleLength: firstInput.length >= minimumLength
    readonly property bool ruleUpper: /[A-Z]/.test(firstInput)
    readonly property bool ruleDigit: /[0-9]/.test(firstInput)
    readonly property bool ruleSpecial: /[^A-Za-z0-9]/.test(firstInput)
    readonly property bool rulesPassed: ruleLength && ruleUpper && ruleDigit && ruleSpecial
    readonly property bool canSave: rulesPassed && firstInput === secondInput
    signal savePressed()
    signal cancelPressed()

    width: 540 * Globals.displayScale
    height: 360 * Globals.displayScale
    escapeCloses: false
    // Escape is Cancel: the access box the dialog was opened for goes back to unchecked.
    onEscapePressed: cancel()

    function clearCodes() {
        codeInput.text = ""
        confirmInput.text = ""
    }

    function save() {
        if (!canSave)
            return
        code = firstInput
        savePressed()
        close()
        if (!attended && (!uiSignalsBridge.checkboxPreventSleep || !uiSignalsBridge.checkboxScreenSharingEnabled))
            uiSignalsBridge.userChangedUnattendedValue()
    }

    function cancel() {
        code = ""
        cancelPressed()
        close()
    }

    onAboutToShow: clearCodes()
    onOpened: codeInput.forceActiveFocus()

    // A code entry: dots, and the eye that shows the code while held.
    component CodeField: Rectangle {
        id: codeField
        property alias text: field.text
        property alias field: field
        property string accessibleName: ""
        width: 220 * Globals.displayScale
        height: 36 * Globals.displayScale
        radius: Globals.radiusSmall
        color: Colors.isLightTheme ? "#ffffff" : "#1a1e1e"
        border.width: Globals.borderWidthNormal
        border.color: field.activeFocus ? Colors.focusColor : Colors.popupBorder
        FocusMark { shown: field.activeFocus }
        TextField {
            id: field
            anchors.left: parent.left
            anchors.right: eye.left
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: Globals.marginNormal
            echoMode: eye.pressed ? TextInput.Normal : TextInput.Password
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            font.family: "DM Sans"
            font.pixelSize: Globals.fontSizeL
            color: Colors.defaultTextColor
            selectByMouse: true
            background: Item {}
            Accessible.name: codeField.accessibleName
            onAccepted: root.save()
        }
        EyeButton {
            id: eye
            anchors.right: parent.right
            anchors.rightMargin: Globals.marginNormal
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    TextIvra {
        id: title
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        text: root.attended ? qsTranslate("AccessCodeDialog", "Set Access Code for Attended Access")
                            : qsTranslate("AccessCodeDialog", "Set Access Code for Unattended Access")
        fontSize: Globals.fontSizeXL
        weight: Font.Light
        wrap: true
    }

    TextIvra {
        id: shortCodeNotice
        objectName: "shortCodeNotice"
        visible: root.shortCodeRefused
        x: Globals.marginLarge
        anchors.top: title.bottom
        anchors.topMargin: Globals.marginSmall
        width: root.width - 2 * Globals.marginLarge
        text: qsTranslate("AccessCodeDialog", "Unattended access needs an access code of at least %1 characters. Please set a new access code.").arg(root.minimumLength)
        textColor: Colors.warningTextColor
        fontSize: Globals.fontSizeS
        wrap: true
    }

    Column {
        id: inputs
        x: Globals.marginLarge
        anchors.top: shortCodeNotice.visible ? shortCodeNotice.bottom : title.bottom
        anchors.topMargin: Globals.marginLarge
        width: root.width / 2 - Globals.marginLarge
        spacing: Globals.marginSmall
        TextIvra { id: codeLabel; text: qsTranslate("AccessCodeDialog", "Access Code"); weight: Font.Light }
        CodeField {
            id: codeInput
            objectName: "accessCodeInput"
            accessibleName: codeLabel.text
        }
        Item { width: 1; height: Globals.marginXS }
        TextIvra { id: confirmLabel; text: qsTranslate("AccessCodeDialog", "Confirm Access Code"); weight: Font.Light }
        CodeField {
            id: confirmInput
            objectName: "confirmAccessCodeInput"
            accessibleName: confirmLabel.text
        }
        TextIvra {
            objectName: "strengthLine"
            visible: root.firstInput !== ""
            text: root.rulesPassed ? qsTranslate("AccessCodeDialog", "Access Code is strong")
                                   : qsTranslate("AccessCodeDialog", "Access Code is weak")
            textColor: root.rulesPassed ? Colors.successTextColor : Colors.warningTextColor
            fontSize: Globals.fontSizeS
            weight: Font.Light
        }
        TextIvra {
            objectName: "mismatchLine"
            visible: root.firstInput !== "" && root.secondInput !== "" && root.firstInput !== root.secondInput
            text: qsTranslate("AccessCodeDialog", "Access Code doesn't match")
            textColor: Colors.warningTextColor
            fontSize: Globals.fontSizeS
            weight: Font.Light
        }
    }

    Column {
        x: root.width / 2 + Globals.marginNormal
        anchors.top: inputs.top
        spacing: Globals.marginNormal
        TextIvra { text: qsTranslate("AccessCodeDialog", "Access Code must contain"); weight: Font.Light }
        AccessCodeRule { objectName: "ruleLength"; text: qsTranslate("AccessCodeDialog", "8 character minimum"); passed: root.ruleLength }
        AccessCodeRule { objectName: "ruleUpper"; text: qsTranslate("AccessCodeDialog", "1 or more upper case letters"); passed: root.ruleUpper }
        AccessCodeRule { objectName: "ruleDigit"; text: qsTranslate("AccessCodeDialog", "1 or more numbers"); passed: root.ruleDigit }
        AccessCodeRule { objectName: "ruleSpecial"; text: qsTranslate("AccessCodeDialog", "1 or more special characters"); passed: root.ruleSpecial }
    }

    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        spacing: Globals.marginNormal
        SecondaryButton {
            objectName: "accessCodeCancelButton"
            text: qsTranslate("AccessCodeDialog", "Cancel")
            onClicked: root.cancel()
        }
        PrimaryButton {
            objectName: "accessCodeSaveButton"
            text: qsTranslate("AccessCodeDialog", "Save")
            enabled: root.canSave
            onClicked: root.save()
        }
    }
}
