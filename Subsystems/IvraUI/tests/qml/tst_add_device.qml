import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import "qrc:/qml"

// The add-device page: what each device type shows (images, links, QR code, store badge), the copy
// buttons and their "Copied!" timers, the store link's country, and the badge from the keyboard.
TestCase {
    id: testCase
    name: "AddDevice"
    when: windowShown

    Window {
        id: stage
        width: 900
        height: 700
        visible: true
        // Where the tests paste what the page copied.
        TextEdit { id: pasteTarget; visible: false }
    }

    Component { id: pageComponent; AddDevicePage { width: 900; height: 700 } }

    readonly property var types: ["windows", "mac", "ios", "android", "chromebook"]
    property var page: null

    function init() {
        uiSignalsBridge.appStoreCountryCode = "US"
        uiSignalsBridge.appStoreLanguageCode = "en"
        uiSignalsBridge.appStoreImageSuffix = "en"
        uiTestDriver.takeOpenedUrls()
        page = createTemporaryObject(pageComponent, stage.contentItem)
        verify(page !== null)
        stage.requestActivate()
        tryCompare(stage, "active", true)
    }

    function child(name) {
        var found = findChild(page, name)
        verify(found !== null, "no " + name)
        return found
    }
    // Shown in the ordinary sense: the item and all its parents are visible.
    function shown(name) { return child(name).visible }
    function choose(type) {
        var image = child("deviceType_" + type)
        mouseClick(image)
        compare(page.deviceType, type)
        // The columns lay the newly shown blocks out before the next frame.
        waitForRendering(page)
    }
    function pasted() {
        pasteTarget.text = ""
        pasteTarget.paste()
        return pasteTarget.text
    }

    function test_nothingChosenShowsDefaultImagesAndNoLinks() {
        for (var type of types)
            compare(child("deviceType_" + type).source.toString(),
                    "qrc:/Images/DeviceSetup/" + type + "-default-light.png")
        for (var name of ["copyLinkButton", "downloadLink", "olderMacLink", "qrCode", "storeBadge"])
            verify(!shown(name), name + " shows before a type is chosen")
    }

    function test_whatEachTypeShows_data() {
        return [
            { tag: "windows", type: "windows", link: "/latestWindows", olderMac: false, qr: false, badge: "" },
            { tag: "mac", type: "mac", link: "/AppleSilicon", olderMac: true, qr: false, badge: "" },
            { tag: "ios", type: "ios", link: "", olderMac: false, qr: true, badge: "app-store-en.png" },
            { tag: "android", type: "android", link: "", olderMac: false, qr: true, badge: "google-play-en.png" },
            { tag: "chromebook", type: "chromebook", link: "play.google.com/store/apps/details?id=com.zaltor.ivra",
              olderMac: false, qr: false, badge: "google-play-en.png" },
        ]
    }
    function test_whatEachTypeShows(data) {
        choose(data.type)
        for (var type of types)
            compare(child("deviceType_" + type).source.toString(), "qrc:/Images/DeviceSetup/" + type + "-"
                    + (type === data.type ? "checked" : "unchecked") + "-light.png")
        compare(shown("downloadLink"), data.link !== "")
        compare(shown("copyLinkButton"), data.link !== "")
        if (data.link !== "")
            verify(child("downloadLink").text.indexOf(data.link) > 0, child("downloadLink").text)
        compare(shown("olderMacLink"), data.olderMac)
        compare(shown("qrCode"), data.qr)
        compare(shown("storeBadge"), data.badge !== "")
        if (data.badge !== "")
            verify(child("storeBadge").source.toString().endsWith("/DeviceSetup/" + data.badge))
    }

    // Each Mac link has its own button and its own two seconds of "Copied!".
    function test_macCopyButtonsHaveTheirOwnTimers() {
        choose("mac")
        var first = child("copyLinkButton")
        var second = child("copyOlderMacLinkButton")
        compare(first.label, "Copy Link")
        compare(second.label, "Copy Link")
        mouseClick(first)
        compare(first.label, "Copied!")
        compare(second.label, "Copy Link")
        compare(pasted(), page.link)
        wait(1000)
        mouseClick(second)
        compare(second.label, "Copied!")
        compare(pasted(), child("olderMacLink").text)
        verify(pasted().endsWith("/Mac/2_4/ivra-2-4-7-1.zip"))
        // The first goes back after its own two seconds, the second a second later.
        tryCompare(first, "label", "Copy Link", 1500)
        compare(second.label, "Copied!")
        tryCompare(second, "label", "Copy Link", 1500)
    }

    function test_storeLinks_data() {
        return [
            { tag: "ios, Germany", type: "ios", country: "DE", language: "de", expected: "https://apps.apple.com/de/" },
            { tag: "ios, United States", type: "ios", country: "US", language: "en", expected: "https://apps.apple.com/us/" },
            { tag: "android, Germany", type: "android", country: "DE", language: "de",
              expected: "https://play.google.com/store/apps/details?id=com.zaltor.ivra&hl=de&gl=DE" },
        ]
    }
    function test_storeLinks(data) {
        uiSignalsBridge.appStoreCountryCode = data.country
        uiSignalsBridge.appStoreLanguageCode = data.language
        choose(data.type)
        verify(page.link.indexOf(data.expected) === 0, page.link)
        // A click on the badge opens that link.
        mouseClick(child("storeBadge"))
        compare(uiTestDriver.takeOpenedUrls(), [page.link])
    }

    // The badge is reached with Tab from the last device type and opened with Space or Return.
    function test_storeBadgeFromTheKeyboard_data() {
        return [{ tag: "space", key: Qt.Key_Space }, { tag: "return", key: Qt.Key_Return }]
    }
    function test_storeBadgeFromTheKeyboard(data) {
        choose("android")
        child("deviceType_chromebook").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Tab)
        var badge = child("storeBadge")
        verify(badge.activeFocus, "Tab goes to the badge, not to " + stage.activeFocusItem)
        compare(uiTestDriver.accessibleName(badge), "Google Play Store")
        keyClick(data.key)
        compare(uiTestDriver.takeOpenedUrls(), [page.link])
    }

    function test_closeButtonForgetsTheChoice() {
        choose("ios")
        var closed = 0
        page.closePage.connect(function() { ++closed })
        mouseClick(child("addDeviceCloseButton"))
        compare(closed, 1)
        compare(page.deviceType, "")
        verify(!shown("qrCode"))
    }
}
