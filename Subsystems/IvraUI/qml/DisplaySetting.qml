import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// One setting of a connection: its name and description, and a drop-down list or a button at the right.
Rectangle {
    id: root
    property string name: ""
    property string description: ""
    property var options: []
    property int currentIndex: 0
    property int textMargin: Globals.marginNormal
    property bool showButton: false
    property alias dropDown: combo
    property alias btn: button
    signal indexAndValueUpdated(int newIndex, string newValue)
    signal buttonClicked()

    radius: Globals.radiusSmall
    color: Colors.isLightTheme ? "#f9f9f9" : "#2c2f35"
    implicitHeight: title.height + text.height + 3 * Globals.marginNormal
    // The page's index wins over the user's last pick (the user's pick comes back through the bridge).
    onCurrentIndexChanged: combo.currentIndex = currentIndex

    TextIvra {
        id: title
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: root.textMargin
        anchors.right: control.left
        anchors.rightMargin: Globals.marginLarge
        text: root.name
        weight: Font.ExtraBold
    }
    TextIvra {
        id: text
        anchors.left: title.left
        anchors.right: title.right
        anchors.top: title.bottom
        anchors.topMargin: Globals.marginNormal
        text: root.description
        fontSize: Globals.fontSizeS
        textColor: Colors.disabledTextColor
        wrap: true
    }
    Item {
        id: control
        anchors.right: parent.right
        anchors.rightMargin: root.textMargin
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: Math.max(combo.width, button.width)

        IvraComboBox {
            id: combo
            objectName: "settingDropDown"
            label: root.name
            visible: !root.showButton
            width: 150 * Globals.displayScale
            anchors.right: parent.right
            y: root.textMargin
            model: root.options
            Component.onCompleted: currentIndex = root.currentIndex
            onCurrentIndexChanged: root.indexAndValueUpdated(currentIndex,
                                                             currentIndex >= 0 && currentIndex < count ? textAt(currentIndex) : "")
        }
        SecondaryButton {
            id: button
            objectName: "settingButton"
            visible: root.showButton
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            minimumWidth: 150 * Globals.displayScale
            implicitHeight: 31 * Globals.displayScale
            text: qsTranslate("DisplaySettingsWidget", "Show Animation")
            onClicked: root.buttonClicked()
        }
    }
}
