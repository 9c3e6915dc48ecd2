import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A setting row: a check box with the setting's name, optional buttons, a warning and explanations. The box
// answers the click at once, sends the change, and takes every value the controller reports for it.
Rectangle {
    id: root
    property string text: ""
    property int setting: -1
    property bool bridgeChecked: false
    property bool settingEnabled: true
    property string buttonText: ""
    property string warningText: ""
    property bool warningVisible: false
    property string warningButtonText: ""
    property var explanations: []
    property alias checkbox: box
    property int explanationRightInset: 0
    readonly property int contentImplicitHeight: content.implicitHeight
    readonly property bool checked: box.checked
    // How the change goes to the controller; a row may send it some other way.
    property var request: function(setting, checked) { uiSignalsBridge.changeSettingCheckbox(setting, checked) }
    signal toggled(bool checked)
    signal buttonClicked()
    signal warningButtonClicked()

    height: content.implicitHeight + 2 * Globals.marginNormal
    radius: Globals.radiusNormal
    border.width: Globals.borderWidthNormal
    border.color: Colors.lineColor
    color: box.checked ? Colors.settingBackgroundChecked : Colors.settingBackgroundUnchecked
    Accessible.role: Accessible.Grouping
    Accessible.name: text

    onBridgeCheckedChanged: box.checked = bridgeChecked
    Component.onCompleted: box.checked = bridgeChecked
    Connections {
        target: uiSignalsBridge
        function onSettingCheckboxReported(name, value) {
            if (name === root.setting)
                box.checked = value
        }
    }

    Column {
        id: content
        x: Globals.marginNormal
        y: Globals.marginNormal
        width: root.width - 2 * Globals.marginNormal
        spacing: Globals.marginSmall

        Item {
            width: parent.width
            height: Math.max(box.height, button.visible ? button.height : 0)
            CheckboxIvra {
                id: box
                objectName: root.objectName !== "" ? root.objectName + "Box" : ""
                anchors.left: parent.left
                anchors.right: button.visible ? button.left : parent.right
                anchors.rightMargin: button.visible ? Globals.marginNormal : 0
                anchors.verticalCenter: parent.verticalCenter
                text: root.text
                settingEnabled: root.settingEnabled
                textEnabled: root.settingEnabled
                onClicked: {
                    if (root.setting >= 0)
                        root.request(root.setting, checked)
                    root.toggled(checked)
                }
            }
            PrimaryButton {
                id: button
                objectName: root.objectName !== "" ? root.objectName + "Button" : ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.buttonText !== ""
                text: root.buttonText
                onClicked: root.buttonClicked()
            }
        }
        Repeater {
            model: root.explanations
            TextIvra {
                width: content.width - root.explanationRightInset
                text: modelData
                weight: Font.Light
                wrap: true
                textColor: index === 0 && !root.settingEnabled ? Colors.disabledTextColor : Colors.defaultTextColor
            }
        }
        Item {
            width: parent.width
            height: Math.max(warning.implicitHeight, warningButton.visible ? warningButton.height : 0)
            visible: root.warningVisible && root.warningText !== ""
            TextIvra {
                id: warning
                objectName: root.objectName !== "" ? root.objectName + "Warning" : ""
                anchors.left: parent.left
                anchors.right: warningButton.visible ? warningButton.left : parent.right
                anchors.rightMargin: warningButton.visible ? Globals.marginNormal : 0
                anchors.verticalCenter: parent.verticalCenter
                text: root.warningText
                weight: Font.DemiBold
                wrap: true
                textColor: Colors.warningTextColor
            }
            PrimaryButton {
                id: warningButton
                objectName: root.objectName !== "" ? root.objectName + "WarningButton" : ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.warningButtonText !== ""
                text: root.warningButtonText
                onClicked: root.warningButtonClicked()
            }
        }
    }
}
