import QtQuick 2.15
import QtQuick.Window 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The window in which the display to mirror is chosen before a mirror connection starts.
Window {
    id: root
    objectName: "mirrorDisplaySelectionDialog"
    width: 500 * Globals.displayScale
    height: 280 * Globals.displayScale
    visible: false
    color: "transparent"
    flags: Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.Tool
    modality: Qt.ApplicationModal
    title: qsTranslate("SelectDisplayWidget", "Select a display to mirror")

    Rectangle {
        anchors.fill: parent
        color: Colors.mainBackgroundColor
        radius: Globals.radiusNormal
        MirrorDisplaySelectionPage {
            anchors.fill: parent
            anchors.margins: Globals.marginLarge
            onCloseDialogClicked: uiSignalsBridge.closeMirrorSelectionDialog()
        }
    }
    Shortcut {
        sequence: "Escape"
        onActivated: uiSignalsBridge.closeMirrorSelectionDialog()
    }
}
