import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// An access code of this computer: dots (the code only while the eye is held) in its box, and a copy button.
Row {
    id: root
    property string code: ""
    property alias eye: eye
    property alias copyButton: copy
    spacing: Globals.marginNormal

    // Wide enough for the code and for its dots, so neither is ever cut short.
    TextMetrics { id: codeWidth; font: shown.font; text: root.code }
    TextMetrics { id: dotsWidth; font: shown.font; text: "\u25cf".repeat(root.code.length) }

    Rectangle {
        width: Math.max(160 * Globals.displayScale, Math.max(label.implicitWidth,
                        Math.ceil(Math.max(codeWidth.width, dotsWidth.width)) + eye.width + Globals.marginNormal)
                        + 2 * Globals.marginNormal)
        height: 60 * Globals.displayScale
        radius: Globals.radiusNormal
        color: Colors.isLightTheme ? "#fcfcfc" : "#2c2f35"
        TextIvra {
            id: label
            x: Globals.marginNormal
            y: Globals.marginNormal
            text: qsTranslate("AccessCodeDisplay", "Access Code")
            fontSize: Globals.fontSizeS
            weight: Font.Light
        }
        TextIvra {
            id: shown
            objectName: "accessCodeShown"
            x: Globals.marginNormal
            anchors.top: label.bottom
            anchors.topMargin: Globals.marginSmall
            width: parent.width - x - eye.width - 2 * Globals.marginNormal
            text: eye.pressed ? root.code : "\u25cf".repeat(root.code.length)
            textColor: Colors.accentTextColor
            fontSize: Globals.fontSizeL
            bold: true
            // Read as what it is, never as the code itself.
            Accessible.name: label.text
        }
        EyeButton {
            id: eye
            anchors.right: parent.right
            anchors.rightMargin: Globals.marginNormal
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    CopyButton {
        id: copy
        anchors.verticalCenter: parent.verticalCenter
        value: root.code
    }
}
