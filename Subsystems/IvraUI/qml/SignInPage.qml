import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// What a signed-out user sees: sign in or create an account in the browser, the notice while a new
// account waits for its e-mail to be confirmed, and the server chooser that five quick clicks on the logo
// show or hide.
Rectangle {
    id: root
    objectName: "signInPageRoot"
    property int logoClicks: 0
    property bool serverChooserVisible: false
    property alias clickPauseInterval: clickPause.interval
    readonly property bool verifying: uiSignalsBridge.waitForEmailVerification
    color: Colors.mainBackgroundColor

    // The verification sentence around the address: the address goes in as plain text, never as markup.
    readonly property var verificationParts: {
        var marker = "%s. <br>"
        var sentence = qsTranslate("SignInPage", "An email has been sent to %s. <br>Please click the link that was sent.")
        var at = sentence.indexOf(marker)
        if (at < 0)
            return ["An email has been sent to ", "Please click the link that was sent."]
        return [sentence.substring(0, at), sentence.substring(at + marker.length)]
    }
    readonly property string verificationText: verificationParts[0] + escapeHtml(uiSignalsBridge.accountEmail) + ". <br>"
                                               + verificationParts[1]

    function escapeHtml(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    function logoClicked() {
        logoClicks += 1
        clickPause.restart()
        if (logoClicks >= 5) {
            logoClicks = 0
            clickPause.stop()
            serverChooserVisible = !serverChooserVisible
        }
    }

    // The page opens with "Sign In" ready for Space or Return; while the e-mail is awaited, with "Sign In
    // Again" (the hidden buttons never keep the focus).
    function focusFirstButton() {
        if (!visible)
            return
        if (verifying)
            signInAgainButton.forceActiveFocus()
        else
            signInButton.forceActiveFocus()
    }
    onVisibleChanged: focusFirstButton()
    onVerifyingChanged: focusFirstButton()
    Component.onCompleted: focusFirstButton()

    Timer {
        id: clickPause
        interval: 2000
        onTriggered: root.logoClicks = 0
    }

    Rectangle {
        id: panel
        objectName: "signInPanel"
        anchors.centerIn: parent
        width: root.width * 0.63
        height: Math.max(root.height * (root.verifying ? 0.2 : 0.24), body.implicitHeight + logo.height / 2
                                                                       + 2 * Globals.marginNormal)
        color: Colors.isLightTheme ? "#ffffff" : "#1a1d1f"
        radius: Globals.radiusNormal

        Image {
            id: logo
            objectName: "signInLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            y: -height / 2
            width: 74 * Globals.displayScale
            height: 74 * Globals.displayScale
            sourceSize: Qt.size(width, height)
            source: "qrc:/Images/ivra-logo.png"
            MouseArea {
                anchors.fill: parent
                onClicked: root.logoClicked()
            }
        }

        Column {
            id: body
            anchors.top: logo.bottom
            anchors.topMargin: Globals.marginNormal
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 2 * Globals.marginLarge
            spacing: Globals.marginNormal

            Text {
                id: verification
                objectName: "verificationText"
                visible: root.verifying
                width: parent.width
                text: root.verificationText
                textFormat: Text.StyledText
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                font.family: "DM Sans"
                font.pixelSize: Math.round(Globals.fontSizeL * 0.9)
                color: Colors.defaultTextColor
            }
            // No dead end while the e-mail is awaited: the sign-in page in the browser again, or back to
            // the start with another account.
            Row {
                objectName: "verificationButtons"
                visible: root.verifying
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Globals.marginNormal
                SecondaryButton {
                    id: useAnotherAccountButton
                    objectName: "useAnotherAccountButton"
                    text: qsTranslate("SignInPage", "Use Another Account")
                    Keys.onSpacePressed: clicked()
                    onClicked: uiSignalsBridge.signOut()
                }
                PrimaryButton {
                    id: signInAgainButton
                    objectName: "signInAgainButton"
                    text: qsTranslate("SignInPage", "Sign In Again")
                    Keys.onSpacePressed: clicked()
                    onClicked: uiSignalsBridge.signIn()
                }
            }
            TextIvra {
                visible: root.verifying
                width: parent.width
                wrap: true
                horizontalAlignment: Text.AlignHCenter
                text: qsTranslate("SignInPage", "No e-mail? 'Sign In Again' opens the sign-in page in the browser again; 'Use Another Account' goes back.")
                fontSize: Math.round(Globals.fontSizeM * 0.95)
                textColor: Colors.disabledTextColor
            }

            Row {
                id: buttons
                visible: !root.verifying
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Globals.marginNormal
                SecondaryButton {
                    id: signInButton
                    objectName: "signInButton"
                    text: qsTranslate("SignInPage", "Sign In")
                    KeyNavigation.tab: createAccountButton
                    Keys.onSpacePressed: clicked()
                    onClicked: uiSignalsBridge.signIn()
                }
                PrimaryButton {
                    id: createAccountButton
                    objectName: "createAccountButton"
                    text: qsTranslate("SignInPage", "Create Account")
                    Keys.onSpacePressed: clicked()
                    onClicked: uiSignalsBridge.signUp()
                }
            }
            // No browser could be opened: the address to open in one, to be copied.
            Column {
                objectName: "unopenedAccountPage"
                visible: uiSignalsBridge.unopenedAccountPage !== ""
                width: parent.width
                spacing: Globals.marginSmall
                TextIvra {
                    width: parent.width
                    wrap: true
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTranslate("SignInPage", "No web browser could be opened. Open this address in a browser to go on:")
                    textColor: Colors.warningTextColor
                    bold: true
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: Globals.marginSmall
                    TextEdit {
                        objectName: "unopenedAccountPageAddress"
                        width: Math.min(implicitWidth, body.width - unopenedCopy.width - Globals.marginSmall)
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        textFormat: TextEdit.PlainText
                        text: uiSignalsBridge.unopenedAccountPage
                        color: Colors.defaultTextColor
                        font.family: "DM Sans"
                        font.pixelSize: Globals.fontSizeS
                    }
                    CopyButton {
                        id: unopenedCopy
                        objectName: "unopenedAccountPageCopy"
                        anchors.verticalCenter: parent.verticalCenter
                        value: uiSignalsBridge.unopenedAccountPage
                    }
                }
            }
            TextIvra {
                visible: !root.verifying
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.max(buttons.width, implicitWidth)
                text: qsTranslate("SignInPage", "'Sign In' or 'Create Account' will open your default web browser")
                fontSize: Math.round(Globals.fontSizeM * 0.95)
                textColor: Colors.disabledTextColor
                horizontalAlignment: Text.AlignHCenter
            }
            Row {
                objectName: "serverChooser"
                visible: root.serverChooserVisible
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Globals.marginNormal
                TextIvra {
                    id: serverLabel
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTranslate("SignInPage", "Server")
                }
                IvraComboBox {
                    id: serverCombo
                    objectName: "serverCombo"
                    label: serverLabel.text
                    property bool ready: false
                    width: 130 * Globals.displayScale
                    height: 26 * Globals.displayScale
                    model: [qsTranslate("SignInPage", "Production"), qsTranslate("SignInPage", "Staging"),
                            qsTranslate("SignInPage", "Sandbox"), qsTranslate("SignInPage", "Local")]
                    currentIndex: uiSignalsBridge.initialSignInServerIndex
                    Component.onCompleted: ready = true
                    onCurrentIndexChanged: if (ready && currentIndex >= 0) uiSignalsBridge.setSignInServer(currentIndex)
                }
            }
        }
    }
}
