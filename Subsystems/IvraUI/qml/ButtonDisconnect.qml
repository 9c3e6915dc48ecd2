import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Ends a connection: red in both themes.
Button {
    id: root
    property int minimumWidth: 80 * Globals.displayScale

    text: qsTranslate("ConnectionPage", "Disconnect")
    implicitHeight: 32 * Globals.displayScale
    implicitWidth: Math.max(minimumWidth, label.implicitWidth + Globals.marginLarge)
    Accessible.name: text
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
        color: root.hovered || root.down ? "#a81212" : "#c62828"
        border.color: "transparent"
        FocusMark { shown: root.activeFocus }
    }
}
