import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A setting with one explanation and two actions: a primary button beside the name, a secondary under it.
SettingCheckbox {
    id: root
    property string secondButtonText: ""
    signal secondButtonClicked()
    explanationRightInset: secondButton.width + Globals.marginNormal

    height: Math.max(root.contentImplicitHeight, secondButton.y + secondButton.height - Globals.marginNormal)
            + 2 * Globals.marginNormal
    SecondaryButton {
        id: secondButton
        objectName: root.objectName !== "" ? root.objectName + "SecondButton" : ""
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginNormal
        y: Globals.marginNormal + root.checkbox.parent.height + Globals.marginSmall
        minimumWidth: 160 * Globals.displayScale
        text: root.secondButtonText
        onClicked: root.secondButtonClicked()
    }
}
