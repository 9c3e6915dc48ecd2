import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The heading of a page whose content is not built yet.
Item {
    id: root
    property string title: ""
    property string subtitle: ""
    Accessible.role: Accessible.Pane
    Accessible.name: title

    TextIvra {
        id: heading
        x: Globals.marginLarge
        y: Globals.marginLarge
        text: root.title
        fontSize: Globals.fontSizeXXXL
        bold: true
    }
    TextIvra {
        id: subheading
        anchors.left: heading.left
        anchors.top: heading.bottom
        anchors.topMargin: Globals.marginSmall
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        text: root.subtitle
        visible: text !== ""
        wrap: true
        textColor: Colors.disabledTextColor
    }
    Line {
        anchors.left: heading.left
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        anchors.top: (subheading.visible ? subheading : heading).bottom
        anchors.topMargin: Globals.marginNormal
    }
}
