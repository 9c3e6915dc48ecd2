import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0

// A red button that ends or refuses something.
Button {
    id: root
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
        textColor: "#fcfcfc"
        horizontalAlignment: Text.AlignHCenter
        vCenter: true
    }
    background: Rectangle {
        radius: Globals.radiusSmall
        color: root.hovered || root.down ? "#f10707" : "#f76353"
        FocusMark { shown: root.visualFocus }
    }
}
