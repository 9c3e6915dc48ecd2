import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0

// One half of the View | Control split button: white, blue while hovered, rounded on its outer side only.
Button {
    id: root
    property bool roundLeft: true

    implicitHeight: 32 * Globals.displayScale
    implicitWidth: Math.max(80 * Globals.displayScale, label.implicitWidth + Globals.marginLarge)
    Accessible.name: label.text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: TextIvra {
        id: label
        text: root.text
        fontSize: Globals.fontSizeS
        bold: true
        textColor: root.hovered || root.down ? "#ffffff" : "#404d61"
        horizontalAlignment: Text.AlignHCenter
        vCenter: true
    }

    background: Item {
        Item {
            anchors.fill: parent
            clip: true
            // Wider than the button by its radius, so the inner side's rounded corners fall outside.
            Rectangle {
                x: root.roundLeft ? 0 : -radius
                width: parent.width + radius
                height: parent.height
                radius: Globals.radiusSmall
                color: root.hovered || root.down ? "#2f9bff" : "#ffffff"
                border.width: 1
                border.color: "#000000"
            }
            Rectangle {
                x: root.roundLeft ? parent.width - 1 : 0
                width: 1
                height: parent.height
                color: "#000000"
            }
        }
        FocusMark { shown: root.activeFocus }
    }
}
