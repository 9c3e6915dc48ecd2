import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import com.ivra.globals 1.0
import "qrc:/qml"

// The sign-in page as a signed-out user meets it in the main window, and the sign-out question.
TestCase {
    id: testCase
    name: "SignIn"
    when: windowShown

    property var root: null
    property var page: null

    SignalSpy { id: signInSpy; target: uiSignals; signalName: "signIn" }
    SignalSpy { id: signUpSpy; target: uiSignals; signalName: "signUp" }
    SignalSpy { id: signOutSpy; target: uiSignals; signalName: "signOut" }
    SignalSpy { id: serverSpy; target: uiSignals; signalName: "setSignInServer" }

    function init() {
        uiTestDriver.signOut()
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        root = createTemporaryObject(component, testCase)
        tryCompare(root, "finishedLoading", true)
        tryVerify(function() { page = findChild(root.mainWindow, "signInPageRoot"); return page !== null })
        for (var spy of [signInSpy, signUpSpy, signOutSpy, serverSpy]) spy.clear()
    }

    function test_opensWithTheFocusOnSignIn_data() {
        return [{ tag: "space", key: Qt.Key_Space }, { tag: "return", key: Qt.Key_Return }]
    }
    function test_opensWithTheFocusOnSignIn(data) {
        root.mainWindow.visible = true
        root.mainWindow.requestActivate()
        tryCompare(root.mainWindow, "active", true)
        var button = findChild(page, "signInButton")
        tryCompare(button, "activeFocus", true)
        keyClick(data.key, Qt.NoModifier, -1)
        compare(signInSpy.count, 1)
        compare(signUpSpy.count, 0)
        // Tab reaches "Create Account".
        keyClick(Qt.Key_Tab)
        verify(findChild(page, "createAccountButton").activeFocus)
        keyClick(Qt.Key_Return)
        compare(signUpSpy.count, 1)
        root.mainWindow.visible = false
    }

    // The wait for the e-mail is no dead end: "Sign In Again" (focused) asks for the browser page again,
    // "Use Another Account" signs out and the sign-in buttons come back.
    function test_theEmailWaitHasAWayOn() {
        root.mainWindow.visible = true
        root.mainWindow.requestActivate()
        tryCompare(root.mainWindow, "active", true)
        uiTestDriver.waitForEmailVerification("jordan.lee@example.com")
        var again = findChild(page, "signInAgainButton")
        var other = findChild(page, "useAnotherAccountButton")
        tryCompare(again, "visible", true)
        tryCompare(again, "activeFocus", true)
        verify(!findChild(page, "signInButton").visible)
        keyClick(Qt.Key_Return)
        compare(signInSpy.count, 1)
        mouseClick(other)
        compare(signOutSpy.count, 1)
        uiTestDriver.signOut()  // the controller's answer
        tryCompare(findChild(page, "signInButton"), "visible", true)
        verify(!again.visible)
        root.mainWindow.visible = false
    }

    // No browser could be opened: the page says so and shows the address, copied by its button; trying
    // again takes the notice away.
    function test_anAddressNoBrowserOpenedIsShownToCopy() {
        var notice = findChild(page, "unopenedAccountPage")
        verify(!notice.visible)
        uiSignalsBridge.unopenedAccountPage = "https://account.example/sign-in?state=abc"
        tryCompare(notice, "visible", true)
        compare(findChild(page, "unopenedAccountPageAddress").text, "https://account.example/sign-in?state=abc")
        compare(findChild(page, "unopenedAccountPageCopy").value, "https://account.example/sign-in?state=abc")
        findChild(page, "signInButton").clicked()
        compare(signInSpy.count, 1)
        verify(!notice.visible)
    }

    // Signed out, the settings that need no account are there; the account's e-mails are not.
    function test_settingsBeforeSigningIn() {
        var pane = root.navigationPane
        verify(pane.signInNavigationButton.visible && pane.signInNavigationButton.checked)
        verify(pane.settingsButton.visible)
        pane.clickButton(pane.settingsButton)
        tryVerify(function() { return findChild(root.mainWindow, "settingsPageRoot") !== null })
        var settings = findChild(root.mainWindow, "settingsPageRoot")
        tryCompare(settings, "visible", true)
        verify(!page.visible)
        verify(!findChild(settings, "advancedSecurityHeading").visible)
        verify(findChild(settings, "settingAutoUpdate").visible)
        pane.clickButton(pane.signInNavigationButton)
        tryCompare(page, "visible", true)
    }

    function test_fiveQuickClicksToggleTheChooser() {
        var chooser = findChild(page, "serverChooser")
        page.clickPauseInterval = 300  // the two seconds between clicks, shortened
        for (var i = 0; i < 4; ++i) page.logoClicked()
        wait(500)  // a pause longer than the interval starts the count again
        page.logoClicked()
        verify(!page.serverChooserVisible, "four, a pause and one leave it hidden")
        wait(500)
        for (i = 0; i < 5; ++i) page.logoClicked()
        verify(page.serverChooserVisible)
        for (i = 0; i < 5; ++i) page.logoClicked()
        verify(!page.serverChooserVisible)
    }

    function test_chooserStartsAtTheReportedServer() {
        uiSignalsBridge.initialSignInServerIndex = 2
        for (var i = 0; i < 5; ++i) page.logoClicked()
        var combo = findChild(page, "serverCombo")
        compare(combo.currentIndex, 2)
        // The page may still be finishing its asynchronous load: the list answers the user once it is done.
        tryCompare(combo, "ready", true)
        serverSpy.clear()
        combo.currentIndex = 1
        compare(serverSpy.count, 1)
        compare(serverSpy.signalArguments[0][0], 1)
        uiSignalsBridge.initialSignInServerIndex = 0
    }

    function test_verificationNoticeNamesTheAddressAsText() {
        uiTestDriver.waitForEmailVerification("sam<b>&co</b>@example.com")
        var text = findChild(page, "verificationText")
        tryVerify(function() { return text.visible && !findChild(page, "signInButton").visible })
        verify(text.text.indexOf("sam&lt;b&gt;&amp;co&lt;/b&gt;@example.com. <br>") > 0)
        verify(text.text.indexOf("An email has been sent to ") === 0)
        verify(/Please click the link that was sent\.$/.test(text.text))
        uiTestDriver.signOut()
        verify(!text.visible)
    }

    function test_signOutDialog_data() {
        return [{ tag: "cancel", button: "signOutCancelButton", sent: 0 },
                { tag: "sign out", button: "signOutButton", sent: 1 }]
    }
    function test_signOutDialog(data) {
        uiTestDriver.signIn("alex.morgan@example.com")
        uiSignalsBridge.promptUserSignOut()
        var dialog = findChild(root, "signOutDialog")
        tryCompare(dialog, "visible", true)
        findChild(dialog.contentItem, data.button).clicked()
        compare(dialog.visible, false)
        compare(signOutSpy.count, data.sent)
    }
}
