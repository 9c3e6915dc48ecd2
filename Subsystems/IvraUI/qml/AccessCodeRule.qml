import QtQuick 2.15
import com.ivra.globals 1.0

// One strength rule of an access code: a mark that shows whether it holds, and its text.
Row {
    id: root
    property string text: ""
    property bool passed: false
    spacing: Globals.marginSmall
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Image {
        anchors.verticalCenter: parent.verticalCenter
        width: Globals.iconSize
        height: Globals.iconSize
        sourceSize: Qt.size(width, height)
        source: root.passed ? "qrc:/Icons/rule-checked.png" : "qrc:/Icons/rule-unchecked.png"
    }
    TextIvra {
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        weight: Font.Light
    }
}
