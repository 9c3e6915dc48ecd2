import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0

// Copies its value to the clipboard as plain text and shows that it did for two seconds.
Item {
    id: root
    property string value: ""
    property alias button: copyButton
    property alias theme: copyButton.theme
    width: copyButton.width
    height: copyButton.height

    function copy() {
        clipboardText.text = root.value
        clipboardText.selectAll()
        clipboardText.copy()
        clipboardText.text = ""
        copyButton.iconBase = "green-check"
        copyButton.toolTipText = qsTranslate("AccessCode", "Copied!")
        copyButton.ToolTip.show(copyButton.toolTipText, 2000)
        resetTimer.restart()
    }

    ImageButton {
        id: copyButton
        iconBase: "copy"
        toolTipText: qsTranslate("AccessCode", "Copy")
        showToolTip: true
        onClicked: root.copy()
    }

    TextEdit {
        id: clipboardText
        visible: false
        textFormat: TextEdit.PlainText
    }

    Timer {
        id: resetTimer
        interval: 2000
        onTriggered: {
            copyButton.iconBase = "copy"
            copyButton.toolTipText = qsTranslate("AccessCode", "Copy")
        }
    }
}
