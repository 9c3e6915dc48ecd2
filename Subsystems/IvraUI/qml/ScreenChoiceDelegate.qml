import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// One display offered for mirroring: its thumbnail in a frame, labelled with the display's number, blue when it is the connection's current
// display or under the pointer. Two images take turns, so a new thumbnail replaces the old one only once it
// has loaded and the frame is never empty.
Item {
    id: root
    property string incomingSource: ""
    property int displayID: 0
    property string connectionID: ""
    property bool dynamicSelectionActive: false
    property int imageVisible: 1
    property var properties: uiSignalsBridge.getConnectionProperties(connectionID)
    readonly property bool shouldUpdateDisplay: uiSignalsBridge.mirrorDisplayDialogOpen || dynamicSelectionActive
    readonly property bool selected: properties !== null && properties.currentlySelectedDisplay === displayID
    property alias button: thumbnail
    // The thumbnail is 7 by 4 units (smaller units fit more displays side by side).
    property real unit: Globals.iconSizeXL

    width: thumbnail.width * 1.05
    height: thumbnail.height * 1.05

    function choose() {
        if (shouldUpdateDisplay)
            uiSignalsBridge.updateMirroredDisplay(displayID, connectionID)
        else
            uiSignalsBridge.changeMirroredDisplay(displayID, connectionID)
    }

    // The hidden image is loading the next thumbnail.
    property bool pending: false
    onIncomingSourceChanged: {
        var next = imageVisible === 1 ? image2 : image1
        pending = true
        next.source = incomingSource
        if (next.status !== Image.Loading)
            swap()
    }
    Component.onCompleted: image1.source = incomingSource
    function swap() {
        if (!pending)
            return
        pending = false
        imageVisible = imageVisible === 1 ? 2 : 1
    }

    Rectangle {
        objectName: "screenChoiceFrame"
        anchors.fill: parent
        radius: Globals.radiusSmall
        color: "transparent"
        border.width: 2 * Globals.borderWidthNormal
        border.color: root.selected || hover.hovered ? "#2f9bff" : "transparent"
    }
    HoverHandler { id: hover }

    Button {
        id: thumbnail
        objectName: "screenChoiceButton"
        anchors.centerIn: parent
        width: 7 * root.unit
        height: 4 * root.unit
        padding: 0
        Accessible.name: qsTranslate("SelectDisplayWidget", "Display %1").arg(root.displayID + 1)
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: root.choose()
        background: Rectangle {
            color: "transparent"
            radius: Globals.radiusSmall
            border.width: Globals.borderWidthNormal
            border.color: "#383839"
            FocusMark { shown: thumbnail.activeFocus }
        }
        contentItem: Item {
            Image {
                id: image1
                anchors.fill: parent
                anchors.margins: Globals.borderWidthNormal
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                visible: root.imageVisible === 1
                onStatusChanged: if (status !== Image.Loading && root.imageVisible === 2) root.swap()
            }
            Image {
                id: image2
                anchors.fill: parent
                anchors.margins: Globals.borderWidthNormal
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                visible: root.imageVisible === 2
                onStatusChanged: if (status !== Image.Loading && root.imageVisible === 1) root.swap()
            }
            // Which display the thumbnail is, in the host's order.
            Rectangle {
                anchors.left: parent.left
                anchors.bottom: parent.bottom
                anchors.margins: Globals.marginSmall
                width: label.implicitWidth + 2 * Globals.marginSmall
                height: label.implicitHeight + Globals.marginSmall
                radius: Globals.radiusSmall
                color: "#cc1a1d1f"
                TextIvra {
                    id: label
                    objectName: "screenChoiceLabel"
                    anchors.centerIn: parent
                    text: thumbnail.Accessible.name
                    textColor: "#fcfcfc"
                    fontSize: Globals.fontSizeS
                    bold: true
                }
            }
        }
    }
}
