import QtQuick 2.15
import com.ivra.globals 1.0

// The "NEW" badge; its user sets the colour and size.
Rectangle {
    radius: height / 3.5
    Accessible.role: Accessible.StaticText
    Accessible.name: badgeText.text
    TextIvra {
        id: badgeText
        anchors.centerIn: parent
        text: qsTranslate("NewIndicatorIvra", "NEW")
        textColor: "white"
        bold: true
        fontSize: 0.8 * Globals.fontSizeS
    }
}
