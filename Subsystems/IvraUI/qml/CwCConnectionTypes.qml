import QtQuick 2.15

// The answers to a connection request, as the bridge takes them.
QtObject {
    readonly property int view: 0
    readonly property int control: 1
    readonly property int deny: 2
}
