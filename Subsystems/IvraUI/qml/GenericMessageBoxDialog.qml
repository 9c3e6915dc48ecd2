import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A message of the controller's own, which the controller waits on until the box goes.
IvraMessageDialog {
    id: root
    property string labelText: ""
    title: qsTranslate("GenericMessageBoxDialog", "Ivra Display")
    width: 480 * Globals.displayScale
    height: 100 * Globals.displayScale
    minimumWidth: width
    maximumWidth: width

    Component.onCompleted: uiSignalsBridge.setProtectedContentDialogId(windowID)
    onWindowIDChanged: uiSignalsBridge.setProtectedContentDialogId(windowID)
    // However the box is closed, the controller's wait ends.
    onClosing: uiSignalsBridge.unblockEventLoop()

    Text {
        id: message
        objectName: "message"
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        text: root.labelText
        textFormat: Text.RichText
        wrapMode: Text.WordWrap
        color: Colors.defaultTextColor
        linkColor: Colors.linkColor
        font.family: "DM Sans"
        font.pixelSize: Globals.fontSizeM
        onLinkActivated: Qt.openUrlExternally(link)
    }
    PrimaryButton {
        id: okButton
        objectName: "okButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        text: qsTranslate("GenericMessageBoxDialog", "Ok")
        focus: true
        onClicked: {
            uiSignalsBridge.unblockEventLoop()
            root.close()
        }
    }
    // Once the text is laid out, the box grows to hold it and its button.
    Timer {
        interval: 1
        running: true
        onTriggered: root.height = Math.max(100 * Globals.displayScale,
                                            message.y + message.paintedHeight + Globals.marginNormal
                                            + okButton.height + 2 * Globals.marginLarge)
    }
}
