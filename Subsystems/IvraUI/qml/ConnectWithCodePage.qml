import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The remote devices page: on the left this computer's Device ID and its access rows, on the right the
// entry that reaches another device; the connecting dialog and the regeneration question with it.
Item {
    id: root
    objectName: "remoteDevicesPage"
    property alias localControls: local
    property alias remoteControls: remote
    property alias connectingDialog: connectingDialog
    property alias regenerateDialog: regenerateDialog
    Accessible.role: Accessible.Pane
    Accessible.name: heading.text

    TextIvra {
        id: heading
        x: Globals.marginLarge
        y: Globals.marginLarge
        text: qsTranslate("ConnectWithCodePage", "Remote Devices")
        fontSize: Globals.fontSizeXXXL
        bold: true
    }
    TextIvra {
        id: subheading
        anchors.left: heading.left
        anchors.top: heading.bottom
        anchors.topMargin: Globals.marginSmall
        anchors.right: remote.left
        anchors.rightMargin: Globals.marginNormal
        text: qsTranslate("ConnectWithCodePage", "Connect to remote devices with an ID and Access Code")
        wrap: true
        textColor: Colors.disabledTextColor
    }
    Line {
        id: line
        anchors.left: heading.left
        anchors.right: remote.left
        anchors.rightMargin: Globals.marginNormal
        anchors.top: subheading.bottom
        anchors.topMargin: Globals.marginNormal
    }

    Flickable {
        id: leftFlick
        objectName: "remoteDevicesFlickable"
        anchors.left: heading.left
        anchors.right: remote.left
        anchors.rightMargin: Globals.marginNormal
        anchors.top: line.bottom
        anchors.topMargin: Globals.marginNormal
        anchors.bottom: parent.bottom
        clip: true
        contentWidth: width
        contentHeight: local.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: leftFlick.contentHeight > leftFlick.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        // A control reached with Tab is scrolled into view.
        function ensureVisible(item) {
            if (!item)
                return
            var p = item.mapToItem(local, 0, 0)
            if (p.y < contentY)
                contentY = Math.max(0, p.y - Globals.marginNormal)
            else if (p.y + item.height > contentY + height)
                contentY = Math.min(contentHeight - height, p.y + item.height - height + Globals.marginNormal)
        }

        CwcLocalControls {
            id: local
            width: leftFlick.width - Globals.marginLarge
        }
    }
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            var item = root.Window.window ? root.Window.window.activeFocusItem : null
            for (var p = item; p; p = p.parent) {
                if (p === local) {
                    leftFlick.ensureVisible(item)
                    return
                }
            }
        }
    }

    CwcRemoteControls {
        id: remote
        objectName: "remoteControls"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
    }

    CwcConnectingDialog {
        id: connectingDialog
        deviceId: remote.requestedDeviceId
        accessCode: remote.requestedAccessCode
    }
    RegenerateDeviceIDDialog { id: regenerateDialog }

    Connections {
        target: uiSignalsBridge
        function onShowCwcConnectingDialog() { connectingDialog.show() }
    }
}
