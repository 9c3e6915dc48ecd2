import QtQuick 2.15

// The notice of newly available devices (not built yet: shows nothing).
Item {
    width: 0
    height: 0
}
