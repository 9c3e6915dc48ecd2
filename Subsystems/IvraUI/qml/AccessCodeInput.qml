import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The entry of another device's access code: dots, and the eye that shows the code while it is held.
// Return emits returnPressed; any edit clears the "invalid" mark of the last request.
Rectangle {
    id: root
    objectName: "accessCodeEntry"
    property alias text: field.text
    property alias field: field
    property alias eye: eye
    property bool invalid: uiSignalsBridge.cwcCodeInvalid
    property string accessibleName: qsTranslate("CwcRemoteControls", "Access Code")
    signal returnPressed()

    width: 180 * Globals.displayScale
    height: 40 * Globals.displayScale
    radius: Globals.radiusSmall
    color: Colors.isLightTheme ? "#ffffff" : "#313337"
    border.color: invalid ? "#ff0909" : field.color
    border.width: invalid ? 2 * Globals.borderWidthNormal : Globals.borderWidthNormal

    TextInput {
        id: field
        objectName: "accessCodeField"
        anchors.left: parent.left
        anchors.leftMargin: Globals.marginNormal
        anchors.right: eye.left
        anchors.rightMargin: Globals.marginSmall
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        verticalAlignment: TextInput.AlignVCenter
        clip: true
        echoMode: eye.pressed ? TextInput.Normal : TextInput.Password
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        color: text !== "" ? Colors.accentTextColor : (Colors.isLightTheme ? "#565f72" : "#a3aab2")
        font.family: "DM Sans"
        font.weight: Font.DemiBold
        font.pixelSize: Globals.fontSizeL
        selectByMouse: true
        activeFocusOnTab: true
        cursorDelegate: CwcEntryCursor { field: field }
        Accessible.role: Accessible.EditableText
        // The password echo already marks it as a password entry; setting passwordEdit here as well
        // would clear its name.
        Accessible.name: root.accessibleName
        onTextChanged: uiSignalsBridge.cwcUpdateInvalidCodeState()
        onAccepted: root.returnPressed()
    }
    FocusMark { shown: field.activeFocus }
    EyeButton {
        id: eye
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginNormal
        anchors.verticalCenter: parent.verticalCenter
    }
}
