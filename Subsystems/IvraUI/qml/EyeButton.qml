import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The eye beside an access-code field: pressed while a mouse button (or Space) is held on it.
Image {
    id: root
    property bool alwaysLightBackground: false
    property string theme: alwaysLightBackground ? "light" : Colors.theme
    property bool pressed: mouse.pressed || spaceHeld

    property bool spaceHeld: false
    width: 20 * Globals.displayScale
    height: 20 * Globals.displayScale
    sourceSize: Qt.size(width, height)
    source: "qrc:/Icons/eye-" + (pressed ? "pressed" : "default") + "-" + theme + ".png"
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: qsTranslate("AccessCode", "Show access code")
    Keys.onPressed: if (event.key === Qt.Key_Space && !event.isAutoRepeat) { spaceHeld = true; event.accepted = true }
    Keys.onReleased: if (event.key === Qt.Key_Space && !event.isAutoRepeat) { spaceHeld = false; event.accepted = true }
    onActiveFocusChanged: if (!activeFocus) spaceHeld = false

    MouseArea {
        id: mouse
        anchors.fill: parent
    }
    FocusMark {}
}
