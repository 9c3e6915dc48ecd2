import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// What to do about an unstable network.
PopupIvra {
    id: root
    objectName: "networkAlertDialog"
    width: 480 * Globals.displayScale
    height: 280 * Globals.displayScale
    escapeCloses: false
    popupFrame.border.width: 0

    Row {
        id: header
        x: Globals.marginLarge
        y: Globals.marginLarge
        spacing: Globals.marginNormal
        Image {
            anchors.verticalCenter: parent.verticalCenter
            width: Globals.iconSizeLarge
            height: Globals.iconSizeLarge
            sourceSize: Qt.size(width, height)
            source: "qrc:/Icons/network-disconnected-small.png"
        }
        TextIvra {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTranslate("NetworkAlertDialog", "Network Issues Detected")
            fontSize: Globals.fontSizeXL
            weight: Font.ExtraBold
        }
    }
    ImageButton {
        objectName: "networkAlertCloseButton"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Globals.marginLarge
        iconBase: "close-x"
        toolTipText: qsTranslate("NetworkAlertDialog", "Close")
        onClicked: root.close()
    }
    Column {
        anchors.top: header.bottom
        anchors.topMargin: Globals.marginLarge
        x: Globals.marginLarge
        width: root.width - 2 * Globals.marginLarge
        spacing: Globals.marginSmall
        TextIvra {
            text: qsTranslate("NetworkAlertDialog", "Network Issues")
            fontSize: Globals.fontSizeL
            weight: Font.ExtraBold
        }
        TextIvra {
            width: parent.width
            text: qsTranslate("NetworkAlertDialog", "Please ensure your Wi-Fi is turned on, avoid using Wi-Fi hotspots, or try moving closer to the Wi-Fi router.")
            fontSize: Globals.fontSizeL
            wrap: true
        }
        Item { width: 1; height: Globals.marginNormal }
        TextIvra {
            text: qsTranslate("NetworkAlertDialog", "Stable Network Connection")
            fontSize: Globals.fontSizeL
            weight: Font.ExtraBold
        }
        TextIvra {
            width: parent.width
            text: qsTranslate("NetworkAlertDialog", "We have detected an unstable network. Please ensure your Wi-Fi is turned on, avoid using Wi-Fi hotspots, or try moving closer to the Wi-Fi router.")
            fontSize: Globals.fontSizeL
            wrap: true
        }
    }
}
