import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// Asks before this computer's Device ID is replaced; shown exactly while the bridge asks for it.
PopupIvra {
    id: root
    objectName: "regenerateDeviceIdDialog"
    property bool wanted: uiSignalsBridge.showNewDeviceIDWarning

    // As tall as its texts need, with the buttons below them.
    width: 430 * Globals.displayScale
    height: texts.implicitHeight + buttons.height + 3 * Globals.marginLarge
    escapeCloses: false
    onEscapePressed: uiSignalsBridge.regenerateIdClicked()
    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open()

    Column {
        id: texts
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        spacing: Globals.marginNormal
        TextIvra {
            width: parent.width
            wrap: true
            weight: Font.Light
            text: qsTranslate("RegenerateDeviceIDDialog", "If you are receiving unwanted connection requests or your Device ID has been compromised, you can generate a new ID for this device.")
        }
        TextIvra {
            width: parent.width
            wrap: true
            weight: Font.Light
            text: qsTranslate("RegenerateDeviceIDDialog", "Your current Device ID will be lost and can no longer be used to connect to this device.")
        }
        TextIvra {
            width: parent.width
            wrap: true
            weight: Font.Light
            text: qsTranslate("RegenerateDeviceIDDialog", "Your access codes will remain unchanged and can be used with the new Device ID.")
        }
        TextIvra {
            width: parent.width
            wrap: true
            bold: true
            text: qsTranslate("RegenerateDeviceIDDialog", "Do you want a new Device ID?")
        }
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        spacing: Globals.marginNormal
        SecondaryButton {
            objectName: "regenerateNoButton"
            minimumWidth: 100 * Globals.displayScale
            text: qsTranslate("RegenerateDeviceIDDialog", "No")
            onClicked: uiSignalsBridge.regenerateIdClicked()
        }
        PrimaryButton {
            objectName: "regenerateYesButton"
            minimumWidth: 100 * Globals.displayScale
            text: qsTranslate("RegenerateDeviceIDDialog", "Yes")
            focus: true
            onClicked: uiSignalsBridge.regenerateDeviceID()
        }
    }
}
