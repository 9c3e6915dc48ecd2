import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A second choice beside a primary button.
Button {
    id: root
    property color normalColor: Colors.isLightTheme ? "#efefef" : "transparent"
    property color hoverColor: Colors.isLightTheme ? "#c9c9c9" : "#272b30"
    property color normalBorder: Colors.isLightTheme ? "#33383f" : "#748092"
    property color hoverBorder: "#fcfcfc"
    property color textColor: Colors.isLightTheme ? "#1a1d1f" : "#fcfcfc"
    property int minimumWidth: 160 * Globals.displayScale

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
        textColor: root.textColor
        horizontalAlignment: Text.AlignHCenter
        vCenter: true
    }

    background: Rectangle {
        radius: Globals.radiusSmall
        color: root.hovered || root.down ? root.hoverColor : root.normalColor
        border.width: Globals.borderWidthNormal
        border.color: root.hovered ? root.hoverBorder : root.normalBorder
        FocusMark { shown: root.activeFocus }
    }
}
