import QtQuick 2.15

// A request from another user that this computer's user answers with one of the popup's buttons. The focus is on
// the refusing button whenever the prompt opens, and again whenever the window is brought up for a new request
// while the prompt still shows: a Space or Return meant for another window refuses. Granting takes a deliberate
// Tab to its button, or a click.
PopupIvra {
    id: root
    property string requester: uiSignalsBridge.requesterIdentifier_promptForConnectWithCode
    // The button that refuses the request.
    property Item refuseButton: null

    escapeCloses: false

    function answer(code) {
        uiSignalsBridge.cwcDialogResponse(code)
        close()
    }
    function focusRefusal() {
        if (refuseButton)
            refuseButton.forceActiveFocus()
    }

    onOpened: focusRefusal()
    // The bridge shows the window for every request, also one that comes while an earlier one is still asked.
    Connections {
        target: uiSignalsBridge
        function onShowWindow() {
            if (root.opened)
                root.focusRefusal()
        }
    }
}
