import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A setting with a choice: its name and a drop-down list as wide as its widest option.
Rectangle {
    id: root
    property string text: ""
    property var options: []
    property int bridgeIndex: 0
    property alias combo: combo
    signal choiceChanged(int index, string text)
    // Changes while the list is still being set up are not the user's nor the controller's.
    property bool ready: false
    Component.onCompleted: ready = true

    height: Math.max(label.implicitHeight, combo.height) + 2 * Globals.marginNormal
    radius: Globals.radiusNormal
    border.width: Globals.borderWidthNormal
    border.color: Colors.lineColor
    color: Colors.settingBackgroundChecked

    TextIvra {
        id: label
        x: Globals.marginNormal
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        bold: true
    }
    IvraComboBox {
        id: combo
        objectName: root.objectName !== "" ? root.objectName + "Combo" : ""
        label: root.text
        anchors.left: label.right
        anchors.leftMargin: Globals.marginLarge
        anchors.verticalCenter: parent.verticalCenter
        height: 28 * Globals.displayScale
        model: root.options
        currentIndex: root.bridgeIndex
        onCurrentIndexChanged: if (root.ready && currentIndex >= 0) root.choiceChanged(currentIndex, root.options[currentIndex])
    }
}
