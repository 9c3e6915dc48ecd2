import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// One access row of this computer: attended or unattended access. Its box opens the access; while it is
// checked the row shows the code and "Change Access Code". Access is only ever switched on with a code:
// checking the box without one opens the access-code dialog and sends nothing until a code is saved.
// Unattended access opens without anyone accepting, so it is never switched on with a code shorter than
// the dialog's minimum (a code kept from an earlier version may be): the dialog opens and says why.
Rectangle {
    id: root
    property bool attended: true
    readonly property string code: attended ? uiSignalsBridge.attendedCode_ConnectWithCodeAccess
                                            : uiSignalsBridge.unattendedCode_ConnectWithCodeAccess
    readonly property string otherCode: attended ? uiSignalsBridge.unattendedCode_ConnectWithCodeAccess
                                                 : uiSignalsBridge.attendedCode_ConnectWithCodeAccess
    readonly property bool reportedEnabled: attended ? uiSignalsBridge.attendedEnabled_ConnectWithCodeAccess
                                                     : uiSignalsBridge.unattendedEnabled_ConnectWithCodeAccess
    property bool otherChecked: false
    property alias checked: box.checked
    property alias checkbox: box
    property alias dialog: dialog
    readonly property bool settingsForUnattendedOff: !uiSignalsBridge.checkboxPreventSleep
                                                     || !uiSignalsBridge.checkboxScreenSharingEnabled

    width: parent ? parent.width : 0
    height: content.height + 2 * Globals.marginNormal
    radius: Globals.radiusNormal
    color: "transparent"
    border.width: Globals.borderWidthNormal
    border.color: Colors.lineColor

    // A new check state, from the user or the bridge.
    function checkStateChanged(checked) {
        const tooShort = !attended && code.length < dialog.minimumLength
        if (checked && (code === "" || tooShort)) {
            dialog.openedOnUpdateCodeRequest = false
            dialog.shortCodeRefused = code !== "" && tooShort
            dialog.open()
            return
        }
        if (attended)
            uiSignalsBridge.attendedCheckboxStateChanged(checked, code)
        else
            uiSignalsBridge.unAttendedCheckboxStateChanged(checked, code)
    }

    // Sets the box as the page decides (not the user) and tells what changed.
    function setChecked(checked) {
        if (box.checked === checked)
            return
        box.checked = checked
        checkStateChanged(checked)
    }

    function openDialog(onUpdateRequest) {
        dialog.openedOnUpdateCodeRequest = onUpdateRequest
        dialog.shortCodeRefused = false
        dialog.open()
    }

    function userClicked() {
        if (box.checked && code !== "" && code === otherCode && otherChecked) {
            openDialog(true)
            uiSignalsBridge.showUpdateAccessDialog(false, true)
        }
        checkStateChanged(box.checked)
        if (!attended && box.checked && code.length >= dialog.minimumLength && settingsForUnattendedOff)
            uiSignalsBridge.userChangedUnattendedValue()
    }

    Connections {
        target: uiSignalsBridge
        // The bridge writes the state before the code: look once both are in.
        function onAttendedEnabled_ConnectWithCodeAccessChanged() { if (root.attended) Qt.callLater(root.followBridge) }
        function onUnattendedEnabled_ConnectWithCodeAccessChanged() { if (!root.attended) Qt.callLater(root.followBridge) }
    }
    function followBridge() {
        if (box.checked !== reportedEnabled) {
            box.checked = reportedEnabled
            checkStateChanged(reportedEnabled)
        }
    }
    Component.onCompleted: box.checked = reportedEnabled

    Column {
        id: content
        x: Globals.marginNormal
        y: Globals.marginNormal
        width: root.width - 2 * Globals.marginNormal
        spacing: Globals.marginNormal

        CheckboxIvra {
            id: box
            objectName: root.attended ? "attendedAccessCheckbox" : "unattendedAccessCheckbox"
            width: parent.width
            text: root.attended ? qsTranslate("AllowAccessControl", "Allow <b>Attended</b> Remote Access")
                                : qsTranslate("AllowAccessControl", "Allow <b>Unattended</b> Remote Access")
            checkboxTextFormat: Text.StyledText
            textBold: false
            textEnabled: checked
            textSize: Globals.fontSizeL
            Accessible.name: root.attended ? qsTranslate("AllowAccessControl", "Allow Attended Remote Access")
                                           : qsTranslate("AllowAccessControl", "Allow Unattended Remote Access")
            onClicked: root.userClicked()
        }

        Column {
            visible: box.checked
            spacing: Globals.marginSmall
            AccessCodeDisplay {
                objectName: root.attended ? "attendedCodeDisplay" : "unattendedCodeDisplay"
                code: root.code
            }
            ClickableText {
                objectName: root.attended ? "attendedChangeCode" : "unattendedChangeCode"
                text: qsTranslate("AllowAccessControl", "Change Access Code")
                onTextClicked: root.openDialog(false)
            }
        }

        Text {
            width: parent.width
            wrapMode: Text.WordWrap
            textFormat: Text.StyledText
            font.family: "DM Sans"
            font.pixelSize: Globals.fontSizeM
            color: box.checked ? Colors.defaultTextColor : Colors.disabledTextColor
            text: root.attended
                  ? qsTranslate("AllowAccessControl", "<b>Attended access</b> will allow other users with your device ID and attended access code to request remote access to your device and only connect once you accept their request.")
                  : qsTranslate("AllowAccessControl", "<b>Unattended access</b> will allow other users with your device ID and unattended access code to connect to your device remotely at any time, without you accepting their request.")
        }
    }

    AccessCodeDialog {
        id: dialog
        objectName: root.attended ? "attendedAccessCodeDialog" : "unattendedAccessCodeDialog"
        attended: root.attended
        onSavePressed: {
            if (code === root.otherCode) {
                uiSignalsBridge.updateAccessCode(root.attended, false)
                clearCodes()
                // Refused: a row that had no code yet stays closed.
                if (root.code === "")
                    root.setChecked(false)
                return
            }
            if (root.attended)
                uiSignalsBridge.enableAttendedAccess(true, code)
            else
                uiSignalsBridge.enableUnAttendedAccess(true, code)
        }
        onCancelPressed: {
            if (root.code === "" || openedOnUpdateCodeRequest || shortCodeRefused)
                root.setChecked(false)
        }
    }
}
