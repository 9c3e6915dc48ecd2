import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// A drop-down list, always in light colours. Users supply the model and the name of what is chosen
// (label), which screen readers announce; the chosen value is the description.
ComboBox {
    id: root
    property string label: ""
    // As wide as its longest entry needs (never less than 100 at scale 1), so no entry is cut short; a
    // twentieth more for the hinting of the drawn text, which the metrics do not follow at every size.
    property real widestEntry: 0
    width: Math.max(100 * Globals.displayScale,
                    Math.ceil(widestEntry * 1.05) + shownEntry.leftPadding + shownEntry.rightPadding + leftPadding
                    + rightPadding + 1)
    height: 20 * Globals.displayScale
    font.family: "DM Sans"
    font.pixelSize: Globals.fontSizeM
    font.weight: Font.Light
    Accessible.name: label
    Accessible.description: displayText

    function measureEntries() {
        var widest = 0
        for (var i = 0; i < count; ++i) {
            entryMetrics.text = textAt(i)
            widest = Math.max(widest, entryMetrics.advanceWidth)
        }
        widestEntry = widest
    }
    // Measured once the metrics' font has followed the change too.
    onCountChanged: Qt.callLater(measureEntries)
    onFontChanged: Qt.callLater(measureEntries)
    Connections { target: shownEntry; function onFontChanged() { Qt.callLater(root.measureEntries) } }
    Component.onCompleted: measureEntries()
    // Measured in the font the chosen entry is drawn in (its hinting included).
    TextMetrics { id: entryMetrics; font: shownEntry.font }

    contentItem: TextIvra {
        id: shownEntry
        leftPadding: Globals.marginNormal
        rightPadding: Globals.marginNormal + indicatorImage.width
        text: root.displayText
        fontSize: Globals.fontSizeM
        weight: Font.Light
        textColor: Colors.textColorLight
        vCenter: true
        elide: Text.ElideRight
    }

    indicator: Image {
        id: indicatorImage
        x: root.width - width - Globals.marginSmall
        anchors.verticalCenter: parent.verticalCenter
        width: 20 * Globals.displayScale
        height: 20 * Globals.displayScale
        sourceSize: Qt.size(width, height)
        source: "qrc:/Icons/chevron.png"
    }

    background: Rectangle {
        implicitHeight: 40 * Globals.displayScale
        color: "#fcfcfc"
        radius: Globals.radiusNormal
        border.width: 1
        border.color: Colors.lineColor
        FocusMark { shown: root.activeFocus }
    }

    delegate: ItemDelegate {
        width: root.width
        height: 20 * Globals.displayScale
        highlighted: root.highlightedIndex === index
        contentItem: TextIvra {
            leftPadding: Globals.marginNormal
            text: root.textRole ? (Array.isArray(root.model) ? modelData[root.textRole] : model[root.textRole]) : modelData
            fontSize: Globals.fontSizeM
            weight: Font.Light
            textColor: Colors.textColorLight
            vCenter: true
        }
        background: Rectangle { color: hovered || highlighted ? "#e6e6e6" : "#ffffff" }
    }
}
