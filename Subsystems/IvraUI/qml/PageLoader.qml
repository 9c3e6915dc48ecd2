import QtQuick 2.15
import QtQuick.Window 2.15

// One page of the page area: loaded in the background, shown while it is the current page, laid out only
// while shown (a hidden page keeps its state).
Loader {
    property int page: 0
    asynchronous: true
    visible: parent !== null && parent.currentPage === page && status === Loader.Ready
    anchors.fill: visible ? parent : undefined
    // Room for what the page area shows below the page (the alerts), so nothing is laid over the page.
    anchors.bottomMargin: visible && parent.pageBottomMargin !== undefined ? parent.pageBottomMargin : 0
    // A page shown from another page (not from the pane) takes the keyboard focus the hidden page held.
    onVisibleChanged: if (visible) Qt.callLater(takeFocusFromHiddenPage)
    function takeFocusFromHiddenPage() {
        var focused = Window.window ? Window.window.activeFocusItem : null
        if (visible && item && focused && !focused.visible)
            item.forceActiveFocus()
    }
}
