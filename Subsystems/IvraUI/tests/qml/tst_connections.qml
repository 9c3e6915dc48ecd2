import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import "qrc:/qml"

// The connections page: the rows as the models give them, their buttons and settings by kind of
// connection, the statistics lines, and expanding by the bridge's request.
TestCase {
    id: testCase
    name: "Connections"
    when: windowShown

    Window {
        id: window
        width: 900
        height: 700
        visible: true
        Item { id: stage; anchors.fill: parent }
    }

    SignalSpy { id: closeSpy; target: uiSignals; signalName: "closeConnection" }
    property var page: null

    function init() {
        for (var id of ["a", "b", "c", "d"]) uiTestDriver.endConnection(id)
        closeSpy.clear()
        page = Qt.createQmlObject("import QtQuick 2.15; import \"qrc:/qml\"; MultipleConnectionsPage { anchors.fill: parent }",
                                  stage)
    }
    function cleanup() {
        page.destroy()
        for (var id of ["a", "b", "c", "d"]) uiTestDriver.endConnection(id)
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
    function row(id) {
        var found = null
        function walk(item) {
            if (item.connectionID === id && item.collapsedHeight !== undefined)
                found = item
            for (var i = 0; i < item.children.length && !found; ++i)
                walk(item.children[i])
        }
        walk(page)
        return found
    }

    function test_buttonsAndSettingsByKind_data() {
        return [
            { tag: "extending host", rec: { isHost: true, isExtended: true }, disconnect: true,
              shown: ["frameRateSetting", "performanceSetting", "animationSetting"],
              hidden: ["mirrorButton", "kmsDirectionSetting", "fitScreenSetting"] },
            { tag: "mirroring host", rec: { isHost: true, isMirrored: true }, disconnect: true,
              shown: ["frameRateSetting", "performanceSetting"], hidden: ["animationSetting", "fileTransferButtons"] },
            { tag: "USB host", rec: { isHost: true, isExtended: true, connectionType: 2 }, disconnect: false,
              shown: ["frameRateSetting"], hidden: [] },
            { tag: "keyboard-and-mouse viewer", rec: { isKMS: true }, disconnect: true,
              shown: ["kmsDirectionSetting"], hidden: ["frameRateSetting", "fileTransferButtons"] },
            { tag: "code file-transfer viewer", rec: { isFileTransferOnly: true, isConnectWithCode: true },
              disconnect: true, shown: ["fileTransferButtons", "mirrorButton"], hidden: ["extendButton"] },
            { tag: "file-transfer viewer", rec: { isFileTransferOnly: true }, disconnect: true,
              shown: ["mirrorButton", "extendButton"], hidden: ["frameRateSetting"] },
        ]
    }
    function test_buttonsAndSettingsByKind(data) {
        uiTestDriver.startConnectionWith("a", "Office PC", data.rec)
        var r = row("a")
        verify(r !== null)
        compare(r.expanded, false)
        compare(find(r, "disconnectButton").visible, data.disconnect)
        uiSignalsBridge.expandConnectionItem("a")
        verify(r.expanded)
        for (var name of data.shown)
            verify(find(r, name).visible, name)
        for (var hidden of data.hidden)
            verify(!find(r, hidden).visible, hidden)
        if (data.disconnect) {
            find(r, "disconnectButton").clicked()
            compare(closeSpy.count, 1)
        }
    }

    function test_statisticsLinesFollowTheirTexts() {
        uiTestDriver.startConnectionWith("b", "Tablet", { isHost: true, isMirrored: true })
        var r = row("b")
        uiSignalsBridge.expandConnectionItem("b")
        function shownValues() {
            var values = []
            var table = find(r, "statisticsTable")
            for (var i = 0; i < table.children.length; ++i)
                if (table.children[i].objectName === "statValue" && table.children[i].visible)
                    values.push(table.children[i].text)
            return values
        }
        var before = shownValues().length  // the connection type line only
        uiTestDriver.updateStatistics("b", { connectionMode: "Wi-Fi", averageFrameTime: "16.7 ms" })
        var values = shownValues()
        compare(values.length, before + 2)
        verify(values.indexOf("16.7 ms") >= 0)
        // A new frame time shows at once; a text that turns empty hides its line with its label.
        uiTestDriver.updateStatistics("b", { averageFrameTime: "17.1 ms", medianFrameTime: "15.9 ms" })
        values = shownValues()
        compare(values.length, before + 2)
        verify(values.indexOf("17.1 ms") >= 0)
        verify(values.indexOf("15.9 ms") >= 0)
        verify(values.indexOf("Wi-Fi") < 0)
        var labels = 0
        var table = find(r, "statisticsTable")
        for (var i = 0; i < table.children.length; ++i)
            if (table.children[i].objectName === "statLabel" && table.children[i].visible)
                ++labels
        compare(labels, values.length)
    }

    function test_expandAndCollapseOnlyTheirOwnRow() {
        uiTestDriver.startConnectionWith("c", "One", { isHost: true, isExtended: true })
        uiTestDriver.startConnectionWith("d", "Two", { isHost: true, isMirrored: true })
        var c = row("c"), d = row("d")
        uiSignalsBridge.expandConnectionItem("c")
        verify(c.expanded)
        verify(!d.expanded)
        var h = c.height
        uiSignalsBridge.expandConnectionItem("c")  // already expanded: no change
        compare(c.height, h)
        uiSignalsBridge.collapseConnectionItem("d")
        verify(c.expanded)
        uiSignalsBridge.collapseConnectionItem("c")
        verify(!c.expanded)
        // A row whose connection ends while it is expanded goes away with it.
        uiSignalsBridge.expandConnectionItem("d")
        uiTestDriver.endConnection("d")
        wait(0)
        compare(row("d"), null)
    }

    function test_accountDevicesStayListedUnderTheConnections() {
        uiTestDriver.updateDevices(false, [{ name: "Office PC", uuid: "pc-1", os: "Windows" }])
        uiTestDriver.updateDevices(true, [{ name: "Phone", uuid: "morva-device-Phone" }])
        uiTestDriver.startConnectionWith("c", "Tablet", { isHost: true, isExtended: true })
        wait(0)
        var others = find(page, "accountDevices")
        verify(others !== null)
        verify(others.visible)
        // The account's devices, not the companion devices seen on the network.
        compare(others.count, 1)
        verify(!find(page, "noDevicesState").visible)
        uiTestDriver.updateDevices(false, [])
        uiTestDriver.updateDevices(true, [])
        wait(0)
        verify(!others.visible)
    }

    function test_floatingWindowEndsTheCodeConnection() {
        uiTestDriver.startConnectionWith("a", "Tablet", { isHost: true, isExtended: true })
        uiTestDriver.startConnectionWith("c", "Jordan", { isHost: true, isMirrored: true, isConnectWithCode: true })
        var component = Qt.createComponent("qrc:/qml/FloatingConnectionWindow.qml")
        compare(component.status, Component.Ready, component.errorString())
        var floating = component.createObject(null)
        compare(floating.connectionID, "c")
        find(floating.contentItem, "floatingDisconnectButton").clicked()
        compare(closeSpy.count, 1)
        uiTestDriver.endConnection("c")
        tryCompare(floating, "connectionID", "")
        floating.destroy()
    }
}
