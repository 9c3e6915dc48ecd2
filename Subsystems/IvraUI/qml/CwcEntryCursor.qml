import QtQuick 2.15
import com.ivra.globals 1.0

// The block cursor of the connect-with-code entries: a little wider than the usual one, in the text's
// colour, blinking 600 ms on and 600 ms off while its field has the focus.
Rectangle {
    id: root
    property Item field: parent
    property bool lit: true
    width: Math.ceil(1.1 * 2 * Globals.displayScale)
    color: field ? field.color : "#2f9bff"
    visible: field !== null && field.activeFocus && lit

    Timer {
        interval: 600
        repeat: true
        running: root.field !== null && root.field.activeFocus
        onRunningChanged: root.lit = true
        onTriggered: root.lit = !root.lit
    }
}
