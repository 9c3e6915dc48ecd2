import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// One way of connecting to a device, as a tile with an icon and a label under it.
Item {
    id: root
    property string label: ""
    // The icon's base: "qrc:/Images/DeviceCard/<base>.png" (dark) or "<base>-white.png".
    property string imageSource: ""
    property string tooltipText: qsTranslate("ConnectionOption", "This is a tooltip")
    property bool showTooltip: false
    property bool selected: false
    property alias iconWidth: icon.width
    property alias iconHeight: icon.height
    readonly property bool hovered: area.containsMouse || tile.activeFocus
    signal clicked()

    width: tile.width
    height: tile.height + Globals.marginSmall + caption.height
    activeFocusOnTab: false

    Rectangle {
        id: tile
        objectName: "optionTile"
        width: 66 * Globals.displayScale
        height: 50 * Globals.displayScale
        radius: 12 * Globals.displayScale
        color: root.hovered || root.selected ? "#32ACF9" : (Colors.isLightTheme ? "#FFFFFF" : "#1A1E1E")
        border.width: root.hovered || root.selected ? 0 : Globals.borderWidthNormal
        border.color: Colors.isLightTheme ? "#858A8A" : "#555B5D"
        activeFocusOnTab: true
        // The tile takes the focus, so it is what screen readers name.
        Accessible.role: Accessible.Button
        Accessible.name: root.label.replace("\n", " ")
        Accessible.onPressAction: root.clicked()
        Keys.onReturnPressed: root.clicked()
        Keys.onEnterPressed: root.clicked()
        Keys.onSpacePressed: root.clicked()
        FocusMark { shown: tile.activeFocus }

        Image {
            id: icon
            anchors.centerIn: parent
            width: Globals.iconSizeLarge
            height: Globals.iconSizeLarge
            fillMode: Image.PreserveAspectFit
            sourceSize: Qt.size(width * 2, height * 2)
            source: root.imageSource === "" ? ""
                    : root.imageSource + (root.hovered || root.selected || !Colors.isLightTheme ? "-white" : "") + ".png"
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: root.clicked()
        }
    }
    TextIvra {
        id: caption
        anchors.top: tile.bottom
        anchors.topMargin: Globals.marginSmall
        anchors.horizontalCenter: tile.horizontalCenter
        horizontalAlignment: Text.AlignHCenter
        text: root.label
        fontSize: 13 * Globals.displayScale
        textColor: root.hovered ? (Colors.isLightTheme ? "#33383F" : "#FFFFFF")
                                : (Colors.isLightTheme ? "#33383F" : "#FAFAFA")
    }
    PlainToolTip {
        visible: root.showTooltip && area.containsMouse && root.tooltipText !== ""
        text: root.tooltipText
    }
}
