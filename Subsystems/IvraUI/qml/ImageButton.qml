import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A square button that shows a themed icon ("qrc:/Icons/" + iconBase + "-" + theme + ".png").
Button {
    id: root
    property string iconBase: ""
    // The theme of the box the button sits on (a box that keeps its light colours in the dark theme too).
    property string theme: Colors.theme
    property int size: Globals.iconSize
    property string imageSource: ""
    property string toolTipText: ""
    property bool showToolTip: false

    width: size
    height: size
    padding: 0
    flat: true
    Accessible.name: toolTipText
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Item {
        FocusMark { shown: root.activeFocus; onLightBox: root.theme === "light" }
    }
    contentItem: Image {
        fillMode: Image.PreserveAspectFit
        sourceSize: Qt.size(root.size, root.size)
        source: root.imageSource !== "" ? root.imageSource
                                        : (root.iconBase !== "" ? "qrc:/Icons/" + root.iconBase + "-" + root.theme + ".png" : "")
    }

    ToolTip.visible: showToolTip && hovered && toolTipText !== ""
    ToolTip.delay: 500
    ToolTip.text: toolTipText
}
