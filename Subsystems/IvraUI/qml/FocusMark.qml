import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The mark around the control that has the keyboard focus: give it the control as its parent. On a box that
// keeps its light colours in the dark theme too, set onLightBox.
Rectangle {
    property bool shown: parent ? parent.activeFocus : false
    property bool onLightBox: false
    anchors.fill: parent
    anchors.margins: -Math.max(2, Globals.borderWidthNormal * 2)
    radius: Globals.radiusSmall
    color: "transparent"
    border.width: Math.max(2, Globals.borderWidthNormal * 2)
    border.color: onLightBox ? Colors.focusColorOnLight : Colors.focusColor
    visible: shown
    z: 100
}
