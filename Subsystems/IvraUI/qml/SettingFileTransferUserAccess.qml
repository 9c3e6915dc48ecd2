import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0
import com.ivra.uienums 1.0

// Who may transfer files with this device.
Rectangle {
    id: root
    height: content.implicitHeight + 2 * Globals.marginNormal
    radius: Globals.radiusNormal
    border.width: Globals.borderWidthNormal
    border.color: Colors.lineColor
    color: Colors.settingBackgroundChecked

    Column {
        id: content
        x: Globals.marginNormal
        y: Globals.marginNormal
        width: root.width - 2 * Globals.marginNormal
        spacing: Globals.marginSmall
        TextIvra {
            text: qsTranslate("SettingsPage", "File Transfer - User Access Type")
            bold: true
        }
        RadioButtonFileTransfer {
            objectName: "radioAllowOnlyMe"
            text: qsTranslate("SettingsPage", "Allow only me")
            value: UiEnums.FileTransferAllowForThisAccountOnly
        }
        Repeater {
            model: [qsTranslate("SettingsPage", "● The owner of the remote device can transfer files between their devices as long as all the devices are on the same Ivra account."),
                    qsTranslate("SettingsPage", "● No Connect with Code access at all.")]
            TextIvra {
                x: Globals.marginLarge
                width: content.width - x
                text: modelData
                weight: Font.Light
                wrap: true
            }
        }
        RadioButtonFileTransfer {
            objectName: "radioDisallow"
            text: qsTranslate("SettingsPage", "Disable all File Transfer Access")
            value: UiEnums.FileTransferDisallow
        }
        TextIvra {
            x: Globals.marginLarge
            width: content.width - x
            text: qsTranslate("SettingsPage", "File transfer is off so nobody can transfer files to/from this device.")
            weight: Font.Light
            wrap: true
        }
    }
}
