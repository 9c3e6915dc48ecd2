import QtQuick 2.15
import com.ivra.globals 1.0

// Offers to set up Photoshop for the stylus.
IvraMessageDialog {
    id: root
    objectName: "adobeAutofixDialog"
    title: qsTranslate("AdobeAutofixDialog", "Ivra Display Help")
    width: 600 * Globals.displayScale
    height: Math.max(160 * Globals.displayScale, message.paintedHeight + yesButton.height + 3 * Globals.marginLarge)

    Component.onCompleted: uiSignalsBridge.setAdobeAutofixDialogId(windowID)
    onWindowIDChanged: uiSignalsBridge.setAdobeAutofixDialogId(windowID)

    TextIvra {
        id: message
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        text: qsTranslate("AdobeAutofixDialog", "It appears your Adobe\u00AE Photoshop\u00AE may not be properly setup to work with the Ivra Display stylus. Would you like us to fix this for you? If Adobe\u00AE Photoshop\u00AE is currently running you will need to close it before selecting 'Yes'.\nNo matter your selection you can change your mind by going into the Ivra Display settings.")
        fontSize: Globals.fontSizeL
        wrap: true
    }
    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Globals.marginLarge
        spacing: Globals.marginNormal
        PrimaryButton {
            id: yesButton
            objectName: "adobeYesButton"
            text: qsTranslate("AdobeAutofixDialog", "Yes")
            focus: true
            onClicked: {
                uiSignalsBridge.adobeAutofix()
                root.close()
            }
        }
        SecondaryButton {
            objectName: "adobeNoButton"
            text: qsTranslate("AdobeAutofixDialog", "No")
            onClicked: root.close()
        }
    }
}
