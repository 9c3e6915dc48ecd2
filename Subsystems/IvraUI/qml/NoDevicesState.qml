import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// How a new user adds a device: an arrow towards the New Device button, a blank device and the two ways.
Item {
    id: emptyState
    objectName: "noDevicesState"
    // How far left of the right edge the arrow points (the centre of the New Device button).
    property real arrowRightMargin: 0
    Image {
        id: arrow
        width: 60 * Globals.displayScale
        height: width
        sourceSize: Qt.size(width * 2, height * 2)
        anchors.right: parent.right
        anchors.rightMargin: emptyState.arrowRightMargin
        anchors.top: parent.top
        anchors.topMargin: -Globals.marginNormal
        mirror: true
        source: "qrc:/Images/NoDevices/arrow-" + Colors.theme + ".png"
    }
    TextIvra {
        id: addText
        anchors.right: arrow.left
        anchors.rightMargin: Globals.marginSmall
        anchors.top: arrow.verticalCenter
        text: qsTranslate("NoDevicesPage", "Please add a new device")
        fontSize: Globals.fontSizeL
        weight: Font.ExtraBold
    }
    Image {
        id: blank
        width: 188 * Globals.displayScale
        height: 185 * Globals.displayScale
        sourceSize: Qt.size(width * 2, height * 2)
        anchors.left: parent.left
        anchors.top: addText.bottom
        anchors.topMargin: Globals.marginLarge
        source: "qrc:/Images/NoDevices/blank-device-" + Colors.theme + ".png"
    }
    TextIvra {
        id: orText
        anchors.left: blank.right
        anchors.leftMargin: Globals.marginLarge * 2
        anchors.verticalCenter: blank.verticalCenter
        text: qsTranslate("NoDevicesPage", "OR")
        fontSize: Globals.fontSizeL
        textColor: Colors.disabledTextColor
        weight: Font.ExtraBold
    }
    TextIvra {
        anchors.left: orText.right
        anchors.leftMargin: Globals.marginLarge * 2
        anchors.bottom: blank.bottom
        width: blank.width
        text: qsTranslate("NoDevicesPage",
                          "Make sure your other devices have Ivra open and are signed in to the Ivra app")
        fontSize: Globals.fontSizeL
        weight: Font.ExtraBold
        wrap: true
    }
}
