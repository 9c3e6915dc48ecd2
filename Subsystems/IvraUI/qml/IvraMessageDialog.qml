import QtQuick 2.15
import com.ivra.ivraMainWindow 1.0
import com.ivra.colors 1.0

// A dialog window on the main background; Escape closes it (closing only hides it).
IvraMainWindow {
    id: root
    flags: Qt.Dialog
    visible: false
    backgroundBrushColor: Colors.mainBackgroundColor
    color: Colors.mainBackgroundColor

    function showDialog() {
        root.showNormal()
        root.raise()
        root.requestActivate()
    }

    Shortcut {
        sequence: "Escape"
        onActivated: root.close()
    }
}
