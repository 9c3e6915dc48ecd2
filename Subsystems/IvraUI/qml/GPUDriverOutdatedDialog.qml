import QtQuick 2.15
import com.ivra.globals 1.0

// The warning that the graphics driver is outdated.
IvraMessageDialog {
    id: root
    property string labelText: qsTranslate("GPUDriverOutdatedDialog", "GPU driver is outdated.")
    title: qsTranslate("GPUDriverOutdatedDialog", "GPU Driver Outdated")
    width: 480 * Globals.displayScale
    height: 140 * Globals.displayScale

    Component.onCompleted: uiSignalsBridge.setProtectedContentDialogId(windowID)
    onWindowIDChanged: uiSignalsBridge.setProtectedContentDialogId(windowID)

    TextIvra {
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        text: root.labelText
        wrap: true
        fontSize: Globals.fontSizeL
    }
    PrimaryButton {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        text: qsTranslate("GPUDriverOutdatedDialog", "Ok")
        focus: true
        onClicked: root.close()
    }
}
