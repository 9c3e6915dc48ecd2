import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A quiet button that changes what a running connection does ("Mirror", "Extend").
Button {
    id: root
    property int minimumWidth: 80 * Globals.displayScale

    implicitHeight: 32 * Globals.displayScale
    implicitWidth: Math.max(minimumWidth, label.implicitWidth + Globals.marginLarge)
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: TextIvra {
        id: label
        text: root.text
        fontSize: Globals.fontSizeS
        weight: Font.DemiBold
        textColor: Colors.isLightTheme ? "#1a1d1f" : "#fcfcfc"
        horizontalAlignment: Text.AlignHCenter
        vCenter: true
    }
    background: Rectangle {
        radius: Globals.radiusSmall
        color: root.hovered || root.down ? (Colors.isLightTheme ? "#c9c9c9" : "#272b30")
                                         : (Colors.isLightTheme ? "#ffffff" : "transparent")
        border.width: Globals.borderWidthNormal
        border.color: root.hovered ? "#fcfcfc" : (Colors.isLightTheme ? "#33383f" : "#748092")
        FocusMark { shown: root.activeFocus }
    }
}
