import QtQuick 2.15
import com.ivra.globals 1.0

// The cards of the account's devices and, unless left out, of the wireless companion devices seen.
Flow {
    id: cards
    property bool includeCompanions: true
    readonly property int count: myDevices.count + (includeCompanions ? morvaDevices.count : 0)
    spacing: Globals.marginLarge
    Repeater {
        id: myDevices
        model: myDevicesModel
        delegate: DeviceCard {
            name: model.name; nickname: model.nickname; description: model.description; os: model.os
            uuid: model.uuid; type: model.type; ipAddress: model.ipAddress
            imageColor: model.imageColor; imageIndex: model.imageIndex
            hasFileTransfer: model.hasFileTransfer; hasKMS: model.hasKMS
        }
    }
    Repeater {
        id: morvaDevices
        model: cards.includeCompanions ? morvaDevicesModel : null
        delegate: DeviceCard {
            name: model.name; nickname: model.nickname; description: model.description; os: model.os
            uuid: model.uuid; type: model.type; ipAddress: model.ipAddress
            imageColor: model.imageColor; imageIndex: model.imageIndex
            hasFileTransfer: model.hasFileTransfer; hasKMS: model.hasKMS
        }
    }
}
