import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// "New Device": blue while no device has been seen yet, quiet once there are devices.
Button {
    id: root
    readonly property bool firstDevice: uiSignalsBridge.noDevicesShownYet
    readonly property color normalColor: firstDevice ? Colors.primaryColor : (Colors.isLightTheme ? "#efefef" : "transparent")
    readonly property color hoverColor: firstDevice ? Colors.primaryHoverColor : (Colors.isLightTheme ? "#c9c9c9" : "#272b30")
    readonly property color normalBorder: firstDevice ? "transparent" : (Colors.isLightTheme ? "#33383f" : "#383839")
    readonly property color hoverBorder: firstDevice ? "transparent" : "#fcfcfc"
    readonly property color labelColor: firstDevice ? "#fcfcfc" : Colors.disabledTextColor
    readonly property string iconSource: firstDevice ? "qrc:/Icons/add-white.png" : "qrc:/Icons/add-" + Colors.theme + ".png"

    text: qsTranslate("ConnectDevicesPage", "New Device")
    implicitHeight: 28 * Globals.displayScale
    implicitWidth: Math.max(20 * Globals.displayScale, label.implicitWidth + plus.width + Globals.marginSmall
                            + Globals.marginLarge)
    padding: 0
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        Image {
            id: plus
            width: 10 * Globals.displayScale
            height: width
            sourceSize: Qt.size(width, height)
            anchors.left: parent.left
            anchors.leftMargin: Globals.marginLarge / 2
            anchors.verticalCenter: parent.verticalCenter
            source: root.iconSource
        }
        TextIvra {
            id: label
            anchors.right: parent.right
            anchors.rightMargin: Globals.marginLarge / 2
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            fontSize: Globals.fontSizeS
            weight: Font.DemiBold
            textColor: root.labelColor
        }
    }
    background: Rectangle {
        radius: Globals.radiusSmall
        color: root.hovered || root.down ? root.hoverColor : root.normalColor
        border.width: Globals.borderWidthNormal
        border.color: root.hovered ? root.hoverBorder : root.normalBorder
        FocusMark { shown: root.activeFocus }
    }
}
