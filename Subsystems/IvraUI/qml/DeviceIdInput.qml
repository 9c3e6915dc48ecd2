import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The entry of another device's Device ID: digits only, at most ten, shown as one digit and then groups of
// three ("1 234 567 890"). Any edit clears the "invalid" mark of the last request.
Rectangle {
    id: root
    objectName: "deviceIdInput"
    property alias text: field.text
    property alias field: field
    property bool invalid: uiSignalsBridge.cwcCodeInvalid
    readonly property string deviceId: field.text.replace(/\s/g, "")
    readonly property bool idLooksValid: deviceId.length === 10
    property string accessibleName: qsTranslate("CwcRemoteControls", "Remote Device ID")

    // Digits of the text, at most ten, grouped 1-3-3-3 with single blanks.
    function format(text) {
        var digits = text.replace(/[^0-9]/g, "").substring(0, 10)
        var groups = [digits.substring(0, 1), digits.substring(1, 4), digits.substring(4, 7), digits.substring(7, 10)]
        return groups.filter(function(g) { return g !== "" }).join(" ")
    }

    width: 200 * Globals.displayScale
    height: 40 * Globals.displayScale
    radius: Globals.radiusSmall
    color: Colors.isLightTheme ? "#ffffff" : "#313337"
    border.color: invalid ? "#ff0909" : field.color
    border.width: invalid ? 2 * Globals.borderWidthNormal : Globals.borderWidthNormal

    TextInput {
        id: field
        objectName: "deviceIdField"
        property bool reformatting: false
        anchors.fill: parent
        anchors.leftMargin: Globals.marginNormal
        anchors.rightMargin: Globals.marginNormal
        verticalAlignment: TextInput.AlignVCenter
        clip: true
        color: text !== "" ? Colors.accentTextColor : (Colors.isLightTheme ? "#565f72" : "#a3aab2")
        font.family: "DM Sans"
        font.weight: Font.DemiBold
        font.pixelSize: Globals.fontSizeL
        inputMethodHints: Qt.ImhDigitsOnly
        selectByMouse: true
        activeFocusOnTab: true
        cursorDelegate: CwcEntryCursor { field: field }
        Accessible.role: Accessible.EditableText
        Accessible.name: root.accessibleName
        onTextChanged: {
            if (reformatting)
                return
            var formatted = root.format(text)
            if (formatted !== text) {
                reformatting = true
                text = formatted
                reformatting = false
                cursorPosition = text.length
            }
            uiSignalsBridge.cwcUpdateInvalidCodeState()
        }

        Text {
            anchors.fill: parent
            verticalAlignment: Text.AlignVCenter
            visible: field.text === ""
            text: qsTranslate("CwcRemoteControls", "ex:") + " 1 123 456 789"
            color: field.color
            font: field.font
            textFormat: Text.PlainText
        }
    }
    FocusMark { shown: field.activeFocus }
}
