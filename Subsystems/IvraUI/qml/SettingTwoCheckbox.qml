import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Two settings in one row: the second, indented under the first's name, can change only while the first
// is on. Each box sends its own change and takes every value reported for it.
Rectangle {
    id: root
    property string text: ""
    property string secondText: ""
    property int setting: -1
    property int secondSetting: -1
    property bool bridgeChecked: false
    property bool secondBridgeChecked: false
    property alias checkbox: first
    property alias secondCheckbox: second

    height: content.implicitHeight + 2 * Globals.marginNormal
    radius: Globals.radiusNormal
    border.width: Globals.borderWidthNormal
    border.color: Colors.lineColor
    color: first.checked ? Colors.settingBackgroundChecked : Colors.settingBackgroundUnchecked

    onBridgeCheckedChanged: first.checked = bridgeChecked
    onSecondBridgeCheckedChanged: second.checked = secondBridgeChecked
    Component.onCompleted: {
        first.checked = bridgeChecked
        second.checked = secondBridgeChecked
    }
    Connections {
        target: uiSignalsBridge
        function onSettingCheckboxReported(name, value) {
            if (name === root.setting)
                first.checked = value
            else if (name === root.secondSetting)
                second.checked = value
        }
    }

    Column {
        id: content
        x: Globals.marginNormal
        y: Globals.marginNormal
        width: root.width - 2 * Globals.marginNormal
        spacing: Globals.marginSmall
        CheckboxIvra {
            id: first
            objectName: root.objectName !== "" ? root.objectName + "Box" : ""
            width: parent.width
            text: root.text
            onClicked: uiSignalsBridge.changeSettingCheckbox(root.setting, checked)
        }
        CheckboxIvra {
            id: second
            objectName: root.objectName !== "" ? root.objectName + "SecondBox" : ""
            x: first.textMargin
            width: parent.width - x
            text: root.secondText
            settingEnabled: first.checked
            textEnabled: first.checked
            onClicked: uiSignalsBridge.changeSettingCheckbox(root.secondSetting, checked)
        }
    }
}
