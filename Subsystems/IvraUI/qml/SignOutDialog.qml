import QtQuick 2.15

DialogPlaceholder {
    title: qsTranslate("SignOutDialog", "Are You Sure You Want To Sign Out?")
    onWindowIDChanged: uiSignalsBridge.setSignoutDialogId(windowID)
}
