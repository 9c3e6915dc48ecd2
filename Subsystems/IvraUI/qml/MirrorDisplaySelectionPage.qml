import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The choice of the display to mirror: the displays' thumbnails in a row that scrolls sideways. In a
// running mirror connection's settings (dynamic selection) a click switches the display at once.
Item {
    id: root
    objectName: "mirrorDisplaySelectionPage"
    property bool dynamicSelectionActive: false
    property alias list: list
    // The thumbnails shrink (to 0.6 of their size at most) so that every display fits beside the others;
    // more than fit then scroll sideways.
    readonly property real thumbnailUnit: Math.max(0.6 * Globals.iconSizeXL, Math.min(Globals.iconSizeXL,
        (region.width - Math.max(0, list.count - 1) * list.spacing) / (Math.max(1, list.count) * 7 * 1.05)))
    signal cancelClicked()
    signal closeDialogClicked()

    TextIvra {
        id: header
        width: parent.width
        text: qsTranslate("SelectDisplayWidget", "Select a display to mirror")
        fontSize: Globals.fontSizeL
        bold: true
        hCenter: true
    }
    Text {
        id: hint
        objectName: "mirrorF9Hint"
        anchors.top: header.bottom
        anchors.topMargin: Globals.marginXS
        width: parent.width
        visible: !root.dynamicSelectionActive
        height: visible ? implicitHeight : 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        textFormat: Text.StyledText
        font.family: "DM Sans"
        font.pixelSize: Globals.fontSizeS
        color: Colors.defaultTextColor
        text: qsTranslate("SelectDisplayWidget", "<b>Press F9</b> on your keyboard to switch displays during a mirror connection")
        Accessible.name: qsTranslate("SelectDisplayWidget", "Press F9 on your keyboard to switch displays during a mirror connection")
    }

    Flickable {
        id: region
        objectName: "mirrorSelectionRegion"
        anchors.top: hint.bottom
        anchors.topMargin: Globals.marginNormal
        anchors.left: parent.left
        anchors.right: parent.right
        height: list.height + Globals.marginNormal
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.HorizontalFlick
        contentWidth: list.count === 2 ? width : Math.max(width, list.contentWidth)
        contentHeight: height
        ScrollBar.horizontal: ScrollBar {
            policy: region.contentWidth > region.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        ListView {
            id: list
            objectName: "mirrorSelectionList"
            orientation: ListView.Horizontal
            interactive: false
            spacing: Globals.marginNormal
            width: contentWidth
            height: 4 * root.thumbnailUnit * 1.05
            x: Math.max(0, (region.contentWidth - width) / 2)
            model: screenChoiceModel
            delegate: ScreenChoiceDelegate {
                unit: root.thumbnailUnit
                incomingSource: model.imageURL
                displayID: model.displayID
                connectionID: model.connectionID
                dynamicSelectionActive: root.dynamicSelectionActive
            }
        }
    }

    PrimaryButton {
        objectName: "mirrorSelectionCancel"
        visible: !dialogCancel.visible && !root.dynamicSelectionActive
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: region.bottom
        anchors.topMargin: Globals.marginNormal
        text: qsTranslate("ConnectionPage", "Cancel")
        onClicked: root.cancelClicked()
    }
    PrimaryButton {
        id: dialogCancel
        objectName: "mirrorSelectionDialogCancel"
        visible: uiSignalsBridge.mirrorDisplayDialogOpen
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        text: qsTranslate("ConnectionPage", "Cancel")
        onClicked: root.closeDialogClicked()
    }
}
