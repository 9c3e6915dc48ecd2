import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// One choice of who may transfer files. It shows the controller's value only: a click asks for the
// change, and the button follows when the value is reported.
Item {
    id: root
    property string text: ""
    property int value: 0
    readonly property bool checked: uiSignalsBridge.fileTransferUserAccess === value

    implicitWidth: picture.width + Globals.marginNormal + label.implicitWidth
    implicitHeight: Math.max(picture.height, label.implicitHeight)
    activeFocusOnTab: true
    Accessible.role: Accessible.RadioButton
    Accessible.name: text
    Accessible.checked: checked
    Accessible.onPressAction: choose()

    function choose() { uiSignalsBridge.changeFileTransferUserAccess(value) }
    Keys.onSpacePressed: choose()
    Keys.onReturnPressed: choose()

    Image {
        id: picture
        anchors.verticalCenter: parent.verticalCenter
        width: 14 * Globals.displayScale
        height: 14 * Globals.displayScale
        sourceSize: Qt.size(width, height)
        source: root.checked ? "qrc:/Icons/radio-button-checked.png" : "qrc:/Icons/radio-button-unchecked.png"
        FocusMark { shown: root.activeFocus }
    }
    TextIvra {
        id: label
        x: picture.width + Globals.marginNormal
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        bold: true
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.choose()
    }
}
