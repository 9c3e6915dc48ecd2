import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A check box: the picture takes clicks (and Space or Return while focused), the label wraps beside it.
Item {
    id: root
    property string text: ""
    property bool checked: false
    property bool settingEnabled: true
    property bool textEnabled: true
    property bool textBold: true
    property int textSize: Globals.fontSizeM
    property int checkboxTextFormat: Text.PlainText
    property bool greyTextWhenUnchecked: false
    property string checkedImage: "qrc:/Icons/checkbox-checked-" + Colors.theme + ".png"
    property string uncheckedImage: "qrc:/Icons/checkbox-unchecked-" + Colors.theme + ".png"
    property string disabledCheckedImage: "qrc:/Icons/checkbox-disabled-" + Colors.theme + ".png"
    property string disabledUncheckedImage: uncheckedImage
    property alias textMargin: label.x
    property alias buttonText: label
    property int textMarginValue: Globals.marginNormal
    property int imageWidth: 12 * Globals.displayScale
    property int imageHeight: 12 * Globals.displayScale
    signal clicked()

    implicitWidth: label.x + label.implicitWidth
    implicitHeight: Math.max(picture.height, label.implicitHeight)
    activeFocusOnTab: true
    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: toggle()
    Accessible.onPressAction: toggle()

    function toggle() {
        if (!settingEnabled)
            return
        checked = !checked
        clicked()
    }

    Keys.onSpacePressed: toggle()
    Keys.onReturnPressed: toggle()
    Keys.onEnterPressed: toggle()

    Image {
        id: picture
        width: root.imageWidth
        height: root.imageWidth
        anchors.verticalCenter: parent.verticalCenter
        sourceSize: Qt.size(width, height)
        source: root.enabled ? (root.checked ? root.checkedImage : root.uncheckedImage)
                             : (root.checked ? root.disabledCheckedImage : root.disabledUncheckedImage)
        MouseArea {
            anchors.fill: parent
            cursorShape: root.settingEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: root.toggle()
        }
        FocusMark { shown: root.activeFocus }
    }

    TextIvra {
        id: label
        x: picture.width + root.textMarginValue
        width: root.width > 0 ? root.width - x : implicitWidth
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        textFormat: root.checkboxTextFormat
        fontSize: root.textSize
        bold: root.textBold
        wrap: true
        textColor: root.settingEnabled && root.textEnabled ? Colors.defaultTextColor : Colors.disabledTextColor
    }
}
