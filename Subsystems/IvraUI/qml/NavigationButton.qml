import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A button of the navigation pane: icon, title, an optional second line and an optional "NEW" badge.
Button {
    id: root
    property string btnText: ""
    property string btnSubHeaderText: ""
    property bool showNewIndicator: false
    property string iconBase: ""
    readonly property bool lit: hovered || checked
    readonly property bool twoLines: btnSubHeaderText !== ""

    checkable: true
    padding: 0
    implicitHeight: twoLines ? textColumn.height + Globals.fontSizeXXL / 2 : 45 * Globals.displayScale
    activeFocusOnTab: true
    Accessible.role: checkable ? Accessible.PageTab : Accessible.Button
    Accessible.name: btnText
    Accessible.description: btnSubHeaderText
    Keys.onReturnPressed: { if (checkable) checked = true; clicked() }
    Keys.onEnterPressed: { if (checkable) checked = true; clicked() }

    background: Rectangle {
        radius: Globals.radiusSmall
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0648; color: !root.lit ? "transparent" : (Colors.isLightTheme ? "#e2e8f1" : "#252931") }
            GradientStop { position: 0.9956; color: !root.lit ? "transparent" : (Colors.isLightTheme ? "#ebedf0" : "#323337") }
        }
        FocusMark { shown: root.activeFocus; anchors.margins: 0 }
    }

    contentItem: Item {
        Image {
            id: icon
            x: Globals.marginLarge
            anchors.verticalCenter: parent.verticalCenter
            width: 0.8 * Globals.iconSizeLarge
            height: width
            sourceSize: Qt.size(width, height)
            source: root.iconBase === "" ? "" : "qrc:/Icons/" + root.iconBase + "-" + (root.lit ? "checked" : "default")
                                                 + "-" + Colors.theme + ".png"
        }

        Column {
            id: textColumn
            anchors.left: icon.right
            anchors.leftMargin: Globals.marginNormal
            anchors.right: parent.right
            anchors.rightMargin: Globals.marginNormal
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0

            TextIvra {
                id: title
                width: parent.width
                text: root.btnText
                fontSize: Globals.fontSizeM
                weight: Font.Medium
                bold: true
                elide: Text.ElideRight
                textColor: !root.enabled && root.twoLines ? "#B3B6B9"
                           : (root.lit ? (Colors.isLightTheme ? "#404d61" : "#fcfcfc")
                                       : Colors.disabledTextColor)
            }
            TextIvra {
                id: subHeader
                visible: root.twoLines
                width: parent.width - (badge.visible ? badge.width + 1.5 * Globals.marginNormal : 0)
                text: root.btnSubHeaderText
                fontSize: Globals.fontSizeXS
                wrap: true
                textColor: !root.enabled ? "#B3B6B9" : Colors.disabledTextColor
            }
        }

        NewIndicatorIvra {
            id: badge
            visible: root.showNewIndicator
            anchors.top: textColumn.top
            anchors.right: parent.right
            anchors.rightMargin: 1.5 * Globals.marginNormal
            height: 1.2 * title.height
            width: 4 * Globals.fontSizeXS
            color: Colors.isLightTheme ? "#5f666d" : "#4c5051"
        }
    }
}
