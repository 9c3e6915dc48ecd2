import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A tool tip whose text is shown as written (device names may hold markup characters).
ToolTip {
    id: root
    property int fontSize: Globals.fontSizeS
    delay: 500
    contentItem: TextIvra {
        text: root.text
        fontSize: root.fontSize
        textColor: Colors.isLightTheme ? "#404d61" : "#fcfcfc"
    }
    background: Rectangle {
        color: Colors.popupBackground
        border.color: Colors.popupBorder
        border.width: Globals.borderWidthNormal
        radius: Globals.radiusSmall
    }
}
