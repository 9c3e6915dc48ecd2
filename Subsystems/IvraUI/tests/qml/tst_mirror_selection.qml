import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import "qrc:/qml"

// Choosing the display to mirror: what a thumbnail's click asks for in each mode, the frame of the current
// display, the width of the scrolling region, and the Cancel buttons.
TestCase {
    id: testCase
    name: "MirrorSelection"
    when: windowShown

    Window {
        id: window
        width: 700
        height: 400
        visible: true
        Item { id: stage; anchors.fill: parent }
    }

    SignalSpy { id: firstChoiceSpy; target: uiSignals; signalName: "mirrorSpecificDisplay" }
    SignalSpy { id: switchSpy; target: uiSignals; signalName: "changeMirroredDisplay" }

    Component { id: pageComponent; MirrorDisplaySelectionPage { anchors.fill: parent } }

    function init() {
        uiTestDriver.startConnectionWith("mv1", "Studio", { isMirrored: true })
        firstChoiceSpy.clear()
        switchSpy.clear()
    }
    function cleanup() {
        uiTestDriver.endConnection("mv1")
        uiSignalsBridge.mirrorDisplayDialogOpen = false
    }

    function makePage(displays, dynamic) {
        uiTestDriver.showScreenChoice("mv1", displays)
        var page = createTemporaryObject(pageComponent, stage, { dynamicSelectionActive: dynamic })
        verify(page !== null)
        tryCompare(page.list, "count", displays)
        waitForRendering(page)
        return page
    }

    function thumbnail(page, index) {
        var delegate = page.list.itemAtIndex(index)
        verify(delegate !== null)
        return delegate
    }

    function test_aClickAsksByMode_data() {
        return [
            { tag: "first choice of a connection", dynamic: false, dialog: false, first: 1, switches: 0 },
            { tag: "in the selection window", dynamic: false, dialog: true, first: 0, switches: 1 },
            { tag: "in a running mirror connection", dynamic: true, dialog: false, first: 0, switches: 1 },
        ]
    }
    function test_aClickAsksByMode(data) {
        var page = makePage(2, data.dynamic)
        uiSignalsBridge.mirrorDisplayDialogOpen = data.dialog
        mouseClick(thumbnail(page, 1).button)
        compare(firstChoiceSpy.count, data.first)
        compare(switchSpy.count, data.switches)
        var spy = data.first ? firstChoiceSpy : switchSpy
        compare(spy.signalArguments[0][0], 1)
        compare(uiSignalsBridge.getConnectionProperties("mv1").currentlySelectedDisplay, 1)
    }

    function test_eachThumbnailIsLabelledWithItsDisplay() {
        var page = makePage(3, false)
        for (var i = 0; i < 3; ++i) {
            var label = findChild(thumbnail(page, i), "screenChoiceLabel")
            verify(label !== null)
            verify(label.visible)
            compare(label.text, "Display " + (i + 1))
        }
    }

    function test_theCurrentDisplayKeepsItsFrameWithoutThePointer() {
        var page = makePage(3, true)
        mouseMove(window.contentItem, window.width - 2, window.height - 2)
        uiSignalsBridge.getConnectionProperties("mv1").currentlySelectedDisplay = 2
        for (var i = 0; i < 3; ++i) {
            var frame = findChild(thumbnail(page, i), "screenChoiceFrame")
            verify(Qt.colorEqual(frame.border.color, i === 2 ? "#2f9bff" : "transparent"), "display " + i)
        }
        var button = thumbnail(page, 0).button
        compare(button.width, 210)
        compare(button.height, 120)
    }

    function test_regionWidth_data() {
        return [ { tag: "two displays", displays: 2 }, { tag: "three displays", displays: 3 },
                 { tag: "four displays", displays: 4 }, { tag: "eight displays", displays: 8 } ]
    }
    function test_regionWidth(data) {
        var page = makePage(data.displays, false)
        var region = findChild(page, "mirrorSelectionRegion")
        if (data.displays === 2)
            compare(region.contentWidth, page.width)
        else
            compare(region.contentWidth, Math.max(page.width, page.list.contentWidth))
        // Thumbnails shrink to fit beside one another; past 0.6 of their size they scroll instead.
        if (data.displays <= 4)
            verify(page.list.contentWidth <= region.width, data.displays + " thumbnails fit")
        else
            verify(region.contentWidth > page.width, "eight thumbnails scroll")
    }

    function test_cancelButtonsAndTheHint_data() {
        return [
            { tag: "waiting for the choice", dynamic: false, dialog: false, centred: true, corner: false, hint: true },
            { tag: "selection window", dynamic: false, dialog: true, centred: false, corner: true, hint: true },
            { tag: "running mirror connection", dynamic: true, dialog: false, centred: false, corner: false, hint: false },
        ]
    }
    function test_cancelButtonsAndTheHint(data) {
        var page = makePage(2, data.dynamic)
        uiSignalsBridge.mirrorDisplayDialogOpen = data.dialog
        var centred = findChild(page, "mirrorSelectionCancel")
        var corner = findChild(page, "mirrorSelectionDialogCancel")
        compare(centred.visible, data.centred)
        compare(corner.visible, data.corner)
        compare(findChild(page, "mirrorF9Hint").visible, data.hint)
        var cancelSpy = createTemporaryObject(spyComponent, testCase,
                                              { target: page, signalName: data.corner ? "closeDialogClicked" : "cancelClicked" })
        if (data.centred || data.corner) {
            mouseClick(data.corner ? corner : centred)
            compare(cancelSpy.count, 1)
        }
    }
    Component { id: spyComponent; SignalSpy {} }
}
