import QtQuick 2.15
import com.ivra.globals 1.0

// Another user asks to connect to this computer: allow viewing, allow control, or deny.
CwcPromptPopup {
    id: root
    objectName: "cwcRequestDialog"
    // The requester's name (plain text) in place of "Someone" in the translated sentence.
    readonly property string titleText: {
        var someone = qsTranslate("CwcRequestDialog", "Someone")
        var sentence = qsTranslate("CwcRequestDialog", "Someone is trying to connect")
        var at = sentence.indexOf(someone)
        var rest = at < 0 ? sentence : sentence.substring(at + someone.length)
        return (requester !== "" ? requester : someone) + rest
    }

    // As large as its texts and buttons need: a long name wraps into more lines, the buttons stay inside.
    width: Math.max(340 * Globals.displayScale, buttons.implicitWidth + 2 * Globals.marginLarge)
    height: content.implicitHeight + 2 * Globals.marginLarge
    refuseButton: denyButton

    CwCConnectionTypes { id: types }

    Column {
        id: content
        x: Globals.marginLarge
        y: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        spacing: Globals.marginSmall

        TextIvra {
            objectName: "cwcRequestTitle"
            width: parent.width
            text: root.titleText
            fontSize: Globals.fontSizeL
            weight: Font.ExtraBold
            wrap: true
        }
        TextIvra {
            width: parent.width
            text: qsTranslate("CwcRequestDialog", "What type of connection do you want to allow this remote device?")
            weight: Font.Light
            wrap: true
        }
        Item { width: 1; height: Globals.marginSmall }
        TextIvra {
            text: qsTranslate("CwcRequestDialog", "Allow Connection Type")
            weight: Font.Light
        }
        Item { width: 1; height: Globals.marginXS }
        Row {
            id: buttons
            spacing: 0
            CwcViewButton {
                objectName: "cwcViewButton"
                text: qsTranslate("CwcRequestDialog", "View")
                onClicked: root.answer(types.view)
            }
            CwcControlButton {
                objectName: "cwcControlButton"
                text: qsTranslate("CwcRequestDialog", "Control")
                onClicked: root.answer(types.control)
            }
            Item { width: 1.3 * Globals.marginXL; height: 1 }
            ButtonDisconnect {
                id: denyButton
                objectName: "cwcDenyButton"
                focus: true
                text: qsTranslate("CwcRequestDialog", "Deny")
                onClicked: root.answer(types.deny)
            }
        }
    }
}
