import QtQuick 2.15
import com.ivra.globals 1.0

// Another user asks for file transfer only: allow or deny. Allowing grants no control of this computer.
CwcPromptPopup {
    id: root
    objectName: "cwcFileTransferDialog"
    readonly property string titleText: {
        var someone = qsTranslate("CwcFileTransferDialog", "Someone")
        var sentence = qsTranslate("CwcFileTransferDialog", "Someone is requesting File Transfer Only access")
        var name = requester !== "" ? requester : someone
        var at = sentence.indexOf(someone)
        return at < 0 ? name : name + sentence.substring(at + someone.length)
    }

    // As tall as its texts need, with the buttons below them.
    width: Math.max(250 * Globals.displayScale, buttons.implicitWidth + 2 * Globals.marginLarge)
    height: texts.implicitHeight + buttons.height + 3 * Globals.marginLarge
    refuseButton: denyButton

    CwCConnectionTypes { id: types }

    Column {
        id: texts
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        spacing: Globals.marginNormal
        TextIvra {
            objectName: "cwcFileTransferTitle"
            width: parent.width
            text: root.titleText
            fontSize: Globals.fontSizeS
            wrap: true
        }
        TextIvra {
            width: parent.width
            text: qsTranslate("CwcFileTransferDialog", "Do you allow File Transfer Only access?")
            fontSize: Globals.fontSizeS
            wrap: true
        }
    }
    Row {
        id: buttons
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Globals.marginLarge
        spacing: Globals.marginNormal
        // A file-transfer-only answer is the viewing answer: it never hands over control.
        SecondaryButton {
            objectName: "cwcAllowButton"
            minimumWidth: denyButton.width
            text: qsTranslate("CwcFileTransferDialog", "Allow")
            onClicked: root.answer(types.view)
        }
        ButtonDisconnect {
            id: denyButton
            objectName: "cwcFileDenyButton"
            focus: true
            text: qsTranslate("CwcFileTransferDialog", "Deny")
            onClicked: root.answer(types.deny)
        }
    }
}
