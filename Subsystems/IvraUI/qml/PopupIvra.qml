import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A modal panel over the window, centred each time it opens. Outside clicks leave it open; Escape asks its
// user to cancel (escapePressed) and, unless escapeCloses is false, closes it.
Popup {
    id: root
    property alias popupFrame: frame
    property bool escapeCloses: true
    signal escapePressed()

    width: 480 * Globals.displayScale
    height: 320 * Globals.displayScale
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    parent: Overlay.overlay
    padding: 0
    background: Item {}

    onAboutToShow: {
        var area = parent
        x = Math.round((area.width - width) / 2)
        y = Math.round((area.height - height) / 2)
    }

    Shortcut {
        sequence: "Escape"
        enabled: root.opened
        onActivated: {
            root.escapePressed()
            if (root.escapeCloses)
                root.close()
        }
    }

    Rectangle {
        id: frame
        parent: root.background
        width: root.width
        height: root.height
        color: Colors.popupBackground
        radius: Globals.radiusNormal
        border.width: 1 * Globals.displayScale
        border.color: Colors.popupBorder
    }
}
