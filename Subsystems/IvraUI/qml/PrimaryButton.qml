import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The main action of a page or dialog: blue in both themes.
Button {
    id: root
    property color normalColor: Colors.primaryColor
    property color hoverColor: Colors.primaryHoverColor
    property color disabledColor: "transparent"
    property color normalBorder: "transparent"
    property color disabledBorder: "#b3b6b9"
    property color textColor: "#fcfcfc"
    property color disabledTextColor: "#b3b6b9"
    property int minimumWidth: 160 * Globals.displayScale
    property alias content: label
    property alias buttonText: label.text

    implicitHeight: 32 * Globals.displayScale
    implicitWidth: Math.max(minimumWidth, label.implicitWidth + Globals.marginLarge)
    Accessible.name: label.text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: TextIvra {
        id: label
        text: root.text
        fontSize: Globals.fontSizeS
        weight: Font.DemiBold
        textColor: root.enabled ? root.textColor : root.disabledTextColor
        horizontalAlignment: Text.AlignHCenter
        vCenter: true
    }

    background: Rectangle {
        radius: Globals.radiusSmall
        color: !root.enabled ? root.disabledColor : (root.hovered || root.down ? root.hoverColor : root.normalColor)
        border.width: root.enabled ? 0 : Globals.borderWidthNormal
        border.color: root.enabled ? root.normalBorder : root.disabledBorder
        FocusMark { shown: root.activeFocus }
    }
}
