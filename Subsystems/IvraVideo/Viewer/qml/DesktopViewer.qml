import QtQuick 2.15
import QtQuick.Window 2.15
import QtMultimedia 5.15
import Ivra.Viewer 1.0

Window {
    id: root
    title: "Ivra View Window"
    width: 1280
    height: 720
    color: "black"
    visible: false

    property bool portrait: controller.viewerInFakePortraitOrientation
                            || controller.displayOrientation === 1 || controller.displayOrientation === 3
    property bool flipped: controller.displayOrientation === 2 || controller.displayOrientation === 3
    property bool localCursorInUse: root.active && !controller.localCursorIsOutsideImageBounds && mouseWatch.containsMouse

    VideoOutput {
        id: video
        objectName: "videoOutput"
        source: controller
        anchors.centerIn: parent
        width: root.portrait ? root.height : root.width
        height: root.portrait ? root.width : root.height
        fillMode: VideoOutput.PreserveAspectFit
        rotation: root.portrait ? (root.flipped ? -90 : 90) : (root.flipped ? 180 : 0)
        visible: !softwarePresent
    }

    // The same picture on the software scene graph, laid out and turned as the video output.
    ViewerPicture {
        objectName: "softwarePicture"
        anchors.centerIn: parent
        width: video.width
        height: video.height
        rotation: video.rotation
        visible: softwarePresent
    }

    MouseArea {
        id: mouseWatch
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
    }

    Image {
        id: remoteCursor
        objectName: "remoteCursor"
        x: controller.cursorX
        y: controller.cursorY
        smooth: true
        source: controller.cursorImage
        visible: controller.cursorImage !== "" && controller.drawCursor && !root.localCursorInUse
    }

    Rectangle {
        id: secureDesktopLock
        objectName: "secureDesktopLock"
        anchors.fill: parent
        visible: controller.secureDesktopLockVisible
        gradient: Gradient {
            GradientStop { position: 0.0; color: "lightgrey" }
            GradientStop { position: 0.01; color: "lightgrey" }
            GradientStop { position: 0.26; color: "#e0e0e0" }
            GradientStop { position: 0.48; color: "#efefef" }
            GradientStop { position: 0.75; color: "#d9d9d9" }
            GradientStop { position: 1.0; color: "#bcbcbc" }
        }
        Image {
            anchors.centerIn: parent
            // The shade is light grey in both themes: the dark lock reads on it in each.
            source: "qrc:/Icons/safe-light.png"
        }
    }

    // The window menu (Ctrl+Alt+Shift+M): over the picture, chosen by keys or a click; a click beside it
    // closes it. The events it takes never reach the remote side.
    MouseArea {
        objectName: "windowMenuShade"
        anchors.fill: parent
        visible: controller.windowMenuVisible
        onClicked: controller.closeWindowMenu()
    }
    Rectangle {
        id: windowMenu
        objectName: "windowMenu"
        visible: controller.windowMenuVisible
        anchors.centerIn: parent
        width: menuColumn.width + 8
        height: menuColumn.height + 8
        color: "#242727"
        border.color: "#5a5f66"
        radius: 4
        Column {
            id: menuColumn
            x: 4
            y: 4
            Repeater {
                model: controller.windowMenuItems
                delegate: Rectangle {
                    objectName: "windowMenuItem" + modelData.command
                    width: Math.max(260, itemText.implicitWidth + 40) * viewerDisplayScale
                    height: 32 * viewerDisplayScale
                    color: index === controller.windowMenuIndex ? "#3a6ea5" : "transparent"
                    Text {
                        x: 8 * viewerDisplayScale
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.checked ? "\u2713" : ""
                        color: "white"
                        font.family: "DM Sans"
                        font.pixelSize: 14 * viewerDisplayScale
                    }
                    Text {
                        id: itemText
                        x: 28 * viewerDisplayScale
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.text
                        color: "white"
                        font.family: "DM Sans"
                        font.pixelSize: 14 * viewerDisplayScale
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: controller.chooseWindowMenuItem(modelData.command)
                    }
                }
            }
        }
    }

    Rectangle {
        id: fitScreenOverlay
        objectName: "fitScreenOverlay"
        anchors.fill: parent
        color: "#2c2f35"
        opacity: 0.9
        visible: false
        Connections {
            target: controller
            function onFitScreenOverlayVisibleChanged(value) { fitScreenOverlay.visible = value }
        }
        Rectangle {
            anchors.centerIn: parent
            width: 350 * viewerDisplayScale
            height: 150 * viewerDisplayScale
            color: "#242727"
            Text {
                anchors.centerIn: parent
                text: qsTranslate("ConnectionPage", "Adjusting Resolution...")
                color: "white"
                font.bold: true
                font.family: "DM Sans"
                font.pixelSize: 24 * viewerDisplayScale
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: fitScreenOverlay.visible = false
        }
    }
}
