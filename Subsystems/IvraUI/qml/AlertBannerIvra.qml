import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A rounded red-bordered banner with an optional icon, a title, a message, an optional text button and a
// close button.
Rectangle {
    id: root
    property alias bannerIcon: icon
    property alias title: titleText
    property alias message: messageText
    property alias button: textButton
    signal textButtonClicked()
    signal closeButtonClicked()

    anchors.left: parent ? parent.left : undefined
    anchors.right: parent ? parent.right : undefined
    anchors.leftMargin: Globals.marginLarge
    anchors.rightMargin: Globals.marginLarge
    height: titleText.height + messageText.height + 2 * Globals.marginNormal + Globals.marginSmall
    radius: Globals.radiusNormal
    color: Colors.networkAlertBackgroundColor
    border.width: Globals.borderWidthNormal
    border.color: "#EB5757"
    Accessible.role: Accessible.AlertMessage
    Accessible.name: titleText.text

    ImageButton {
        id: closeButton
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: Globals.marginNormal
        iconBase: "close-x"
        size: Globals.iconSize
        Accessible.name: qsTranslate("AlertBanner", "Close")
        onClicked: root.closeButtonClicked()
    }

    Image {
        id: icon
        visible: false
        width: Globals.iconSizeLarge
        height: Globals.iconSizeLarge
        sourceSize: Qt.size(width, height)
        anchors.left: parent.left
        anchors.leftMargin: Globals.marginNormal
        anchors.verticalCenter: parent.verticalCenter
    }

    TextIvra {
        id: titleText
        anchors.top: parent.top
        anchors.topMargin: Globals.marginNormal
        anchors.left: icon.visible ? icon.right : parent.left
        anchors.leftMargin: Globals.marginNormal
        anchors.right: closeButton.left
        anchors.rightMargin: Globals.marginNormal
        fontSize: Globals.fontSizeL
        weight: Font.ExtraBold
        wrap: true
    }

    TextIvra {
        id: messageText
        anchors.top: titleText.bottom
        anchors.topMargin: Globals.marginSmall
        anchors.left: titleText.left
        anchors.right: textButton.visible ? textButton.left : closeButton.left
        anchors.rightMargin: Globals.marginNormal
        wrap: true
    }

    ClickableText {
        id: textButton
        visible: text !== ""
        anchors.right: parent.right
        anchors.rightMargin: Globals.marginLarge
        anchors.bottom: messageText.bottom
        color: "#2F9BFF"
        onTextClicked: root.textButtonClicked()
    }
}
