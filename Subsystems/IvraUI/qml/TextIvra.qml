import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Text of the interface: DM Sans, plain text (never rich: peer and account texts are shown as they are).
Text {
    id: root
    property int fontSize: Globals.fontSizeM
    property bool bold: false
    property bool italic: false
    property int weight: Font.Normal
    property bool vCenter: false
    property bool hCenter: false
    property bool wrap: false
    property string textColor: ""
    // Set where a text of any length (a name, an address) is cut short by design, its whole shown elsewhere.
    property bool elisionAllowed: false

    font.family: "DM Sans"
    font.pixelSize: fontSize
    font.weight: bold ? Font.Bold : weight
    font.italic: italic
    font.hintingPreference: Font.PreferFullHinting
    textFormat: Text.PlainText
    color: textColor !== "" ? textColor : (enabled ? Colors.defaultTextColor : Colors.disabledTextColor)
    wrapMode: wrap ? Text.WordWrap : Text.NoWrap
    verticalAlignment: vCenter ? Text.AlignVCenter : Text.AlignTop
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Component.onCompleted: if (hCenter) horizontalAlignment = Text.AlignHCenter
}
