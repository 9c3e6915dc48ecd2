import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0
import "qrc:/qml"

// The devices page: the cards' options and sizes, the empty state, the device lists as the controller
// sends them, and the notification strip.
TestCase {
    id: testCase
    name: "Devices"
    when: windowShown
    width: 900
    height: 600

    // A window of its own, so what the page shows is visible in the ordinary sense.
    Window {
        id: window
        width: 900
        height: 600
        visible: true
        Item { id: stage; anchors.fill: parent }
    }

    SignalSpy { id: extendSpy; target: uiSignals; signalName: "startRdpExtendConnection" }
    SignalSpy { id: morvaSpy; target: uiSignals; signalName: "startMorvaConnection" }

    property var made: []

    function init() {
        uiTestDriver.signIn("alex.morgan@example.com")
        uiTestDriver.enableFileTransfer(true, 0)
        uiTestDriver.enableKMS(true)
        uiTestDriver.setWireless(true, true, false)
        uiTestDriver.updateDevices(false, [])
        uiTestDriver.updateDevices(true, [])
        extendSpy.clear()
        morvaSpy.clear()
    }
    function cleanup() {
        for (var o of made) o.destroy()
        made = []
        uiTestDriver.updateDevices(false, [])
        uiTestDriver.updateDevices(true, [])
    }
    function make(text) {
        var o = Qt.createQmlObject("import QtQuick 2.15; import \"qrc:/qml\"; " + text, stage)
        verify(o !== null)
        made.push(o)
        return o
    }
    function find(item, name) {
        if (item.objectName === name)
            return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = find(item.children[i], name)
            if (found)
                return found
        }
        return null
    }
    function cards(page) {
        var flow = find(page, "deviceList").contentItem.children[0]
        var list = []
        for (var i = 0; i < flow.children.length; ++i)
            if (flow.children[i].uuid !== undefined)
                list.push(flow.children[i])
        return list
    }

    function test_cardOptions_data() {
        return [
            { tag: "windows, both options", type: "windows", ft: true, kms: true, globalKms: true, width: 324,
              shown: ["extendOption", "mirrorOption", "fileTransferOption", "kmsOption"] },
            { tag: "windows, file transfer only", type: "windows", ft: true, kms: false, globalKms: true, width: 254,
              shown: ["extendOption", "mirrorOption", "fileTransferOption"] },
            { tag: "windows, keyboard-and-mouse off globally", type: "windows", ft: false, kms: true,
              globalKms: false, width: 190, shown: ["extendOption", "mirrorOption"] },
            { tag: "mac, neither", type: "mac", ft: false, kms: false, globalKms: true, width: 190,
              shown: ["extendOption", "mirrorOption"] },
            { tag: "wireless device", type: "morva", ft: true, kms: true, globalKms: true, width: 190,
              shown: ["morvaConnectOption"] },
        ]
    }
    function test_cardOptions(data) {
        uiTestDriver.enableKMS(data.globalKms)
        var card = make("DeviceCard { name: 'Office PC'; type: '" + data.type + "'; hasFileTransfer: " + data.ft
                        + "; hasKMS: " + data.kms + " }")
        compare(card.width, data.width)
        compare(card.height, 284)
        for (var name of ["extendOption", "mirrorOption", "fileTransferOption", "kmsOption", "morvaConnectOption"])
            compare(find(card, name).visible, data.shown.indexOf(name) >= 0, name)
        compare(find(card, "connectFromDeviceText").visible, false)
    }

    function test_wirelessCardWithWirelessOff_data() {
        return [
            { tag: "setting off", setting: false, flag: true, registry: false, options: false },
            { tag: "feature flag off", setting: true, flag: false, registry: false, options: true },
            { tag: "disabled by policy", setting: true, flag: true, registry: true, options: true },
        ]
    }
    function test_wirelessCardWithWirelessOff(data) {
        uiTestDriver.setWireless(data.setting, data.flag, data.registry)
        var card = make("DeviceCard { name: 'Tab'; type: 'morva'; os: 'Android ' }")
        compare(find(card, "cardOptions").visible, data.options)
        compare(find(card, "morvaConnectOption").visible, false)
        var text = find(card, "connectFromDeviceText")
        verify(text.visible)
        compare(text.text, "Please connect from your Android device")  // the double blank reduced
    }

    function test_namesShownAsWrittenAndImageFallback() {
        var card = make("DeviceCard { name: '<b>Office</b> PC'; type: 'windows'; imageIndex: 42 }")
        var title = find(card, "cardTitle")
        compare(title.text, "<b>Office</b> PC")
        compare(title.textFormat, Text.PlainText)
        tryCompare(find(card, "devicePicture"), "source", "qrc:/Images/DeviceCard/device-morva-0.png")
        card.nickname = "Desk"
        compare(title.text, "Desk")
        card.nickname = ""
        compare(title.text, "<b>Office</b> PC")
    }

    function test_pageFollowsTheListsAndRowsMayVanishWhileShown() {
        var page = make("DevicesPage { width: 860; height: 560 }")
        verify(find(page, "noDevicesState").visible)
        verify(!find(page, "deviceList").visible)
        uiTestDriver.updateDevices(true, [{ name: "Tab", deviceType: "Tablet", os: "Android", uuid: "w1" }])
        verify(!find(page, "noDevicesState").visible)
        verify(find(page, "deviceList").visible)
        uiTestDriver.updateDevices(false, [
            { name: "Office PC", deviceType: "Windows 11", os: "Pro", uuid: "a1", supportsKMS: true },
            { name: "Studio", nickname: "Mac", deviceType: "MacBook Pro", os: "macOS", uuid: "a2" }])
        var shown = cards(page)
        compare(shown.length, 3)
        compare(shown[0].displayName, "Office PC")  // the account's devices first
        compare(shown[1].displayName, "Mac")
        compare(shown[2].displayName, "Tab")
        // A request from a card reaches the controller with that device.
        find(shown[0], "extendOption").clicked()
        compare(extendSpy.count, 1)
        find(shown[2], "morvaConnectOption").clicked()
        compare(morvaSpy.count, 1)
        // A changed nickname replaces the row in place; vanished devices go while the page shows them.
        uiTestDriver.updateDevices(false, [
            { name: "Office PC", nickname: "Desk", deviceType: "Windows 11", os: "Pro", uuid: "a1", supportsKMS: true },
            { name: "Studio", nickname: "Mac", deviceType: "MacBook Pro", os: "macOS", uuid: "a2" }])
        compare(cards(page)[0].displayName, "Desk")
        uiTestDriver.updateDevices(false, [])
        uiTestDriver.updateDevices(true, [])
        wait(0)
        compare(cards(page).length, 0)
        verify(find(page, "noDevicesState").visible)
    }

    function test_signingOutClosesTheAddDevicePage() {
        var page = make("DevicesPage { width: 860; height: 560 }")
        var button = find(page, "newDeviceButton")
        button.clicked()
        verify(page.showAddDevicePage)
        verify(!page.showNoDevices)
        uiTestDriver.signOut()
        verify(!page.showAddDevicePage)
    }

    function test_notificationStrip() {
        var strip = make("NewDeviceNotification { currentPage: 3 }")
        var text = find(strip, "newDeviceNotificationText")
        uiTestDriver.updateDevices(false, [{ name: "Office PC", deviceType: "Windows 11", uuid: "n1" }])
        verify(strip.visible)
        compare(text.text, "Office PC is available to connect")
        tryCompare(strip, "opacity", 1)
        uiTestDriver.updateDevices(false, [{ name: "Office PC", deviceType: "Windows 11", uuid: "n1" },
                                           { name: "Mac", deviceType: "MacBook", uuid: "n2" }])
        compare(text.text, "New devices are available to connect")
        // The close button fades it out at once, and faster.
        find(strip, "newDeviceNotificationClose").clicked()
        compare(strip.fadeOutDuration, 250)
        tryCompare(strip, "visible", false, 1000)
        // Over the devices page itself device notices are not shown.
        strip.currentPage = 0
        uiTestDriver.updateDevices(false, [{ name: "Office PC", deviceType: "Windows 11", uuid: "n1" },
                                           { name: "Mac", deviceType: "MacBook", uuid: "n2" },
                                           { name: "Tab", deviceType: "iPad", uuid: "n3" }])
        verify(!strip.visible)
    }
}
