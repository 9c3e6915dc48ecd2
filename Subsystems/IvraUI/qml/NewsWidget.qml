import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The tip box of the navigation pane.
Item {
    id: root
    property bool closedThisRun: false
    // As tall as its text needs at the display scale.
    implicitHeight: Globals.marginNormal + star.height + Globals.marginSmall + body.implicitHeight + Globals.marginNormal

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: Globals.marginNormal
        anchors.rightMargin: Globals.marginNormal
        radius: Globals.radiusNormal
        color: Colors.isLightTheme ? "#efefef" : "#272b30"
        visible: !root.closedThisRun

        Image {
            id: star
            x: Globals.marginNormal
            y: Globals.marginNormal
            width: 1.25 * Globals.iconSize
            height: 1.25 * width
            sourceSize: Qt.size(width, height)
            fillMode: Image.PreserveAspectFit
            source: "qrc:/Icons/double-star-" + Colors.theme + ".png"
        }
        TextIvra {
            id: tipTitle
            anchors.left: star.right
            anchors.leftMargin: Globals.marginSmall
            anchors.verticalCenter: star.verticalCenter
            text: qsTranslate("NewsWidget", "Tip")
            bold: true
            fontSize: Globals.fontSizeM
        }
        ImageButton {
            id: closeButton
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: Globals.marginNormal
            iconBase: "close-x"
            size: Globals.iconSizeSmall
            toolTipText: qsTranslate("NewsWidget", "Close")
            onClicked: {
                root.closedThisRun = true
                uiSignalsBridge.updateShowSecureLoginSetting()
            }
        }
        TextIvra {
            id: body
            anchors.top: star.bottom
            anchors.topMargin: Globals.marginSmall
            anchors.left: parent.left
            anchors.leftMargin: Globals.marginNormal + star.width + Globals.marginSmall
            anchors.right: parent.right
            anchors.rightMargin: Globals.marginNormal
            wrap: true
            fontSize: Globals.fontSizeS
            textColor: Colors.disabledTextColor
            text: qsTranslate("NewsWidget", "Enable Secure Remote Login in Settings on the device you are connecting to in order to access your remote device when it's not logged in or locked.")
        }
    }
}
