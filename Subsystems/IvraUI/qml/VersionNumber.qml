import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// "v" and the program's version.
TextIvra {
    text: "v" + uiSignalsBridge.versionNumber
    fontSize: Globals.fontSizeS
    weight: Font.Light
    textColor: Colors.disabledTextColor
}
