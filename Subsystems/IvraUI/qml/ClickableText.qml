import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Text that acts as a link-like button: blue under the mouse, activated by a click, Space or Return.
Text {
    id: root
    signal textClicked()

    font.family: "DM Sans"
    font.pixelSize: Globals.fontSizeS
    font.weight: Font.Light
    font.hintingPreference: Font.PreferFullHinting
    textFormat: Text.PlainText
    color: mouse.containsMouse ? Colors.accentTextColor : Colors.defaultTextColor
    activeFocusOnTab: visible
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: textClicked()
    Keys.onSpacePressed: textClicked()
    Keys.onReturnPressed: textClicked()
    Keys.onEnterPressed: textClicked()

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.textClicked()
    }
    FocusMark {}
}
