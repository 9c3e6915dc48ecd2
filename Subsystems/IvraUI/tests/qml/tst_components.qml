import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0
import "qrc:/qml"

// The style singletons and the themed components.
TestCase {
    id: testCase
    name: "Components"
    when: windowShown

    width: 600
    height: 400

    Item {
        id: stage
        width: 600
        height: 400
    }

    property var made: []

    function cleanup() {
        Globals.displayScale = 1
        uiTestDriver.setTheme(false)
        for (var o of made) o.destroy()
        made = []
    }

    function make(text) {
        var o = Qt.createQmlObject("import QtQuick 2.15; import \"qrc:/qml\"; " + text, stage)
        verify(o !== null)
        made.push(o)
        return o
    }

    function test_globals_data() {
        return [
            { tag: "1.25", scale: 1.25, fontSizeM: 15, marginXS: 4, iconSizeLarge: 31, borderWidthNormal: 1, iconSize: 20, iconSizeSmall: 15, ivraIconSize: 92, radiusNormal: 13 },
            { tag: "1.5", scale: 1.5, fontSizeM: 18, marginXS: 5, iconSizeLarge: 37, borderWidthNormal: 1, iconSize: 24, iconSizeSmall: 18, ivraIconSize: 111, radiusNormal: 15 },
            { tag: "2", scale: 2, fontSizeM: 24, marginXS: 6, iconSizeLarge: 50, borderWidthNormal: 2, iconSize: 32, iconSizeSmall: 24, ivraIconSize: 148, radiusNormal: 20 },
        ]
    }
    function test_globals(data) {
        Globals.displayScale = data.scale
        for (var key of ["fontSizeM", "marginXS", "iconSizeLarge", "borderWidthNormal", "iconSize", "iconSizeSmall",
                         "ivraIconSize", "radiusNormal"])
            compare(Globals[key], data[key], key)
    }

    function test_colorsFollowTheTheme() {
        uiTestDriver.setTheme(true)
        compare(Colors.theme, "dark")
        compare(Colors.mainBackgroundColor, "#242727")
        uiTestDriver.setTheme(false)
        compare(Colors.mainBackgroundColor, "#f1f2f4")
        uiSignalsBridge.theme = "sepia"  // any text but "light" is dark
        compare(Colors.isLightTheme, false)
        compare(Colors.lineColor, "#32353c")
    }

    function test_textIsPlain() {
        var plain = make("TextIvra { text: \"<b>Sam</b>\" }")
        var bare = make("TextIvra { text: \"Sam\" }")
        compare(plain.textFormat, Text.PlainText)
        verify(plain.contentWidth > bare.contentWidth * 2)  // the brackets show
    }

    function test_disabledCheckboxIgnoresClicks() {
        var box = make("CheckboxIvra { text: \"Share audio\"; settingEnabled: false; width: 200 }")
        var clicks = 0
        box.clicked.connect(function() { ++clicks })
        box.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        compare(box.checked, false)
        compare(clicks, 0)
        verify(Qt.colorEqual(box.buttonText.color, Colors.disabledTextColor), "an unavailable setting reads in the secondary grey")
        box.settingEnabled = true
        keyClick(Qt.Key_Space)
        compare(box.checked, true)
        compare(clicks, 1)
        compare(box.buttonText.color, Colors.defaultTextColor)
        keyClick(Qt.Key_Return)
        compare(box.checked, false)
        compare(clicks, 2)
    }

    function test_popupIsCentredEachTimeItOpens() {
        var popup = make("PopupIvra { width: 200; height: 100 }")
        popup.open()
        tryCompare(popup, "opened", true)
        compare(popup.x, 200)
        compare(popup.y, 150)
        keyClick(Qt.Key_Escape)
        tryCompare(popup, "visible", false)
        var host = stage.Window.window
        host.width = 800
        host.height = 500
        tryCompare(popup.parent, "width", 800)
        tryCompare(popup.parent, "height", 500)
        popup.open()
        tryCompare(popup, "opened", true)
        compare(popup.x, 300)
        compare(popup.y, 200)
        popup.close()
        host.width = 600
        host.height = 400
    }

    function test_buttons() {
        var primary = make("PrimaryButton { text: \"Sign In\" }")
        compare(primary.width, 160)
        compare(primary.height, 32)
        var wide = make("SecondaryButton { text: \"A much longer label than the minimum width allows for\" }")
        verify(wide.width > 160)
        var clicks = 0
        primary.clicked.connect(function() { ++clicks })
        primary.forceActiveFocus(Qt.TabFocusReason)
        verify(primary.visualFocus)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        compare(clicks, 2)
        primary.enabled = false
        compare(primary.content.color, "#b3b6b9")
    }

    function test_iconNames() {
        var nav = make("NavigationButton { btnText: \"Settings\"; iconBase: \"settings\"; width: 230 }")
        var icon = nav.contentItem.children[0]
        compare(icon.source.toString(), "qrc:/Icons/settings-default-light.png")
        nav.checked = true
        compare(icon.source.toString(), "qrc:/Icons/settings-checked-light.png")
        uiTestDriver.setTheme(true)
        compare(icon.source.toString(), "qrc:/Icons/settings-checked-dark.png")
        var image = make("ImageButton { iconBase: \"close-x\" }")
        compare(image.contentItem.source.toString(), "qrc:/Icons/close-x-dark.png")
        var badge = make("NewIndicatorIvra { height: 35; width: 40 }")
        compare(badge.radius, 10)
    }

    function test_copyButtonShowsItCopiedForTwoSeconds() {
        var copy = make("CopyButton { value: \"1 234 567 890\" }")
        copy.button.clicked()
        compare(copy.button.iconBase, "green-check")
        var paste = make("TextEdit { }")
        paste.paste()
        compare(paste.text, "1 234 567 890")
        tryCompare(copy.button, "iconBase", "copy", 3000)
        copy.value = ""
        copy.button.clicked()  // nothing to copy: no harm done
        compare(copy.button.iconBase, "green-check")
    }
}
