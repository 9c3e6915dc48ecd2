import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The left side of the remote devices page: this computer's Device ID and who may reach it with a code.
Item {
    id: root
    property alias attendedRow: attendedRow
    property alias unattendedRow: unattendedRow
    implicitHeight: column.height + Globals.marginLarge

    Column {
        id: column
        width: root.width
        spacing: Globals.marginNormal

        DeviceID { id: deviceId }

        TextIvra {
            width: parent.width
            wrap: true
            fontSize: Globals.fontSizeM
            weight: Font.Light
            text: qsTranslate("CwcLocalControls", "Please select Attended Access, Unattended Access, or both for this Device")
        }

        AllowAccessControl {
            id: attendedRow
            objectName: "attendedAccessRow"
            attended: true
            otherChecked: unattendedRow.checked
        }
        AllowAccessControl {
            id: unattendedRow
            objectName: "unattendedAccessRow"
            attended: false
            otherChecked: attendedRow.checked
        }
    }

    NewIDNotification {
        x: deviceId.width + Globals.marginNormal
        y: 0
    }

    Connections {
        target: uiSignalsBridge
        function onCancelCodeUpdate() {
            if (attendedRow.dialog.opened) {
                attendedRow.dialog.close()
                attendedRow.setChecked(false)
            } else if (unattendedRow.dialog.opened) {
                unattendedRow.dialog.close()
                unattendedRow.setChecked(false)
            }
        }
        function onOpenUnattendedAccessCodeDialog() {
            if (attendedRow.dialog.opened)
                return
            unattendedRow.checkbox.checked = true
            unattendedRow.openDialog(false)
        }
    }
}
