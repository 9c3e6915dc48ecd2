import QtQuick 2.15

// One page of the page area: loaded in the background, shown while it is the current page, laid out only
// while shown (a hidden page keeps its state).
Loader {
    property int page: 0
    asynchronous: true
    visible: parent !== null && parent.currentPage === page && status === Loader.Ready
    anchors.fill: visible ? parent : undefined
}
