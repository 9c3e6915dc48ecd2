import QtQuick 2.15
import QtQuick.Controls 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The settings and statistics of one connection, shown in its expanded row.
Rectangle {
    id: root
    property string connectionID: ""
    property bool isHost: false
    property bool isMirrored: false
    property bool isExtended: false
    property bool isKMS: false
    property bool isFileTransferOnly: false
    property bool isConnectWithCode: false
    property bool showScreenSelection: false
    property var properties: null
    property var statistics: null
    property var displaySettings: null

    readonly property bool showHostControls: !showScreenSelection && isHost && (isMirrored || isExtended)
    readonly property bool showExtendConnectionControls: !showScreenSelection && isHost && !isMirrored && !isKMS
    readonly property bool showKMSDirection: !showScreenSelection && !isHost && isKMS
    // Fit Screen: once the selected display or the capability has changed, only for the first display.
    property bool fitScreenDisplayKnown: false
    readonly property bool showFitScreen: properties !== null && properties.fitScreenCapable && !properties.isHost
                                          && properties.isMirrored
                                          && (!fitScreenDisplayKnown || properties.currentlySelectedDisplay === 0)
    property string connectionTypeText: ""

    color: Colors.connectionBackground
    radius: Globals.radiusNormal

    function refreshConnectionType() {
        connectionTypeText = properties && statistics ? uiSignalsBridge.getConnectionTypeString(properties, statistics) : ""
    }
    Component.onCompleted: refreshConnectionType()
    onIsHostChanged: refreshConnectionType()
    onIsMirroredChanged: refreshConnectionType()
    onIsExtendedChanged: refreshConnectionType()
    onIsKMSChanged: refreshConnectionType()
    onShowScreenSelectionChanged: refreshConnectionType()
    onIsFileTransferOnlyChanged: refreshConnectionType()
    onPropertiesChanged: refreshConnectionType()
    onStatisticsChanged: refreshConnectionType()
    Connections {
        target: root.statistics
        ignoreUnknownSignals: true
        function onConnectionTypeChanged() { root.refreshConnectionType() }
    }
    Connections {
        target: root.properties
        ignoreUnknownSignals: true
        function onCurrentlySelectedDisplayChanged() { root.fitScreenDisplayKnown = true }
        function onFitScreenCapableChanged() { root.fitScreenDisplayKnown = true }
    }
    Timer {
        id: fitScreenRetry
        interval: 2000
        onTriggered: if (root.properties && root.properties.isFitToScreen && root.properties.fitScreenCapable)
                         uiSignalsBridge.setFitScreen(true, root.connectionID)
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.margins: Globals.marginNormal
        // Scrolls up and down only: its content is as wide as the row (the thumbnails scroll on their own).
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            width: flick.width
            spacing: Globals.marginNormal

            // The display choice: the whole panel while the connection waits for it, and a strip above
            // the settings of a running mirror connection with several displays (a click switches).
            MirrorDisplaySelectionPage {
                id: displaySelection
                objectName: "embeddedDisplaySelection"
                readonly property bool dynamicHolds: root.properties !== null && root.properties.multipleDisplays
                                                     && root.properties.isMirrored && !root.showScreenSelection
                                                     && root.visible
                visible: root.showScreenSelection || dynamicHolds
                dynamicSelectionActive: dynamicHolds
                width: parent.width
                height: root.showScreenSelection ? root.height - 2 * Globals.marginNormal : 180 * Globals.displayScale
                onCancelClicked: uiSignalsBridge.cancelConnectionStart(root.connectionID)
            }
            TextIvra {
                objectName: "settingsHeading"
                visible: !root.showScreenSelection
                text: qsTranslate("ConnectionStatisticsWidget", "Device and Connection Settings")
                weight: Font.ExtraBold
            }
            Grid {
                objectName: "statisticsTable"
                visible: !root.showScreenSelection
                columns: 2
                columnSpacing: Globals.marginLarge
                rowSpacing: Globals.marginXS
                Repeater {
                    model: [
                        { label: qsTranslate("ConnectionStatisticsWidget", "Connection Type"), key: "" },
                        { label: qsTranslate("ConnectionStatisticsWidget", "Connection Mode"), key: "connectionMode" },
                        { label: qsTranslate("ConnectionStatisticsWidget", "Encryption"), key: "encryptionType" },
                        { label: qsTranslate("ConnectionStatisticsWidget", "Encoder Description"), key: "encoder" },
                        { label: qsTranslate("ConnectionStatisticsWidget", "Average Frame Encode Time"), key: "encodeTime" },
                        { label: qsTranslate("ConnectionStatisticsWidget", "Average Latency"), key: "averageLatency" },
                        { label: qsTranslate("ConnectionStatisticsWidget", "Current Latency"), key: "currentLatency" },
                        { label: qsTranslate("ConnectionStatisticsWidget", "Average Frame Time"), key: "averageFrameTime" },
                        { label: qsTranslate("ConnectionStatisticsWidget", "Median Frame Time"), key: "medianFrameTime" },
                    ]
                    delegate: Repeater {
                        // Two cells per line: the label and the value, both hidden while the value is empty.
                        readonly property string value: modelData.key === "" ? root.connectionTypeText
                                                        : (root.statistics ? root.statistics[modelData.key] : "")
                        readonly property string lineLabel: modelData.label
                        model: 2
                        delegate: TextIvra {
                            objectName: index === 0 ? "statLabel" : "statValue"
                            visible: parent !== null && value !== ""
                            text: index === 0 ? lineLabel : value
                            fontSize: Globals.fontSizeS
                            weight: index === 0 ? Font.DemiBold : Font.Normal
                            textColor: index === 0 ? "" : Colors.disabledTextColor
                        }
                    }
                }
            }
            Row {
                objectName: "fileTransferButtons"
                visible: root.isFileTransferOnly && !root.isHost
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Globals.marginNormal
                ConnectButton {
                    objectName: "mirrorButton"
                    minimumWidth: 160 * Globals.displayScale
                    text: qsTranslate("ConnectionPage", "Mirror")
                    onClicked: uiSignalsBridge.changeConnectionToMirror()
                }
                ConnectButton {
                    objectName: "extendButton"
                    visible: !root.isConnectWithCode
                    minimumWidth: 160 * Globals.displayScale
                    text: qsTranslate("ConnectionPage", "Extend")
                    onClicked: uiSignalsBridge.changeConnectionToExtend()
                }
            }
            DisplaySetting {
                objectName: "kmsDirectionSetting"
                width: column.width
                visible: root.showKMSDirection
                name: qsTranslate("DisplaySettingsWidget", "Remote display direction")
                description: qsTranslate("DisplaySettingsWidget",
                                         "Choose where your second computer is with relation to this computer.")
                options: [qsTranslate("DisplaySettingsWidget", "Right"), qsTranslate("DisplaySettingsWidget", "Left"),
                          qsTranslate("DisplaySettingsWidget", "Top"), qsTranslate("DisplaySettingsWidget", "Bottom")]
                currentIndex: root.displaySettings ? root.displaySettings.kmsDirectionIndex : 0
                onIndexAndValueUpdated: if (visible) uiSignalsBridge.setKMSDirectionIndex(newIndex, root.connectionID)
            }
            DisplaySetting {
                objectName: "fitScreenSetting"
                width: column.width
                visible: root.showFitScreen
                name: qsTranslate("DisplaySettingsWidget", "Fit Screen")
                description: qsTranslate("DisplaySettingsWidget", "Select the resolution of the remote feed")
                options: [qsTranslate("DisplaySettingsWidget", "Original Resolution"),
                          qsTranslate("DisplaySettingsWidget", "Fit Screen")]
                currentIndex: root.properties && root.properties.isFitToScreen ? 1 : 0
                onIndexAndValueUpdated: {
                    if (!visible || !root.properties)
                        return
                    if (!root.properties.fitScreenCapable)
                        fitScreenRetry.restart()
                    else
                        uiSignalsBridge.setFitScreen(newIndex === 1, root.connectionID)
                }
            }
            DisplaySetting {
                objectName: "frameRateSetting"
                width: column.width
                visible: root.showHostControls
                name: qsTranslate("DisplaySettingsWidget", "Frame Rate")
                description: qsTranslate("DisplaySettingsWidget", "Choosing a higher frame rate will lead to a smoother display but use more system resources and be less energy efficient.")
                options: ["120 FPS", "60 FPS", "30 FPS"]
                currentIndex: root.displaySettings ? root.displaySettings.frameRateIndex : 0
                onIndexAndValueUpdated: if (visible) uiSignalsBridge.setFrameRateIndex(newIndex, root.connectionID)
            }
            DisplaySetting {
                objectName: "performanceSetting"
                width: column.width
                visible: root.showHostControls
                name: qsTranslate("DisplaySettingsWidget", "Performance")
                description: qsTranslate("DisplaySettingsWidget", "High power mode will result in a crisper image but generally use more system resources and consume more energy.")
                options: [qsTranslate("DisplaySettingsWidget", "High Power"),
                          qsTranslate("DisplaySettingsWidget", "Energy Efficient"),
                          qsTranslate("DisplaySettingsWidget", "Pixel Perfect")]
                currentIndex: root.displaySettings ? root.displaySettings.displayPerformanceIndex : 0
                onIndexAndValueUpdated: if (visible) uiSignalsBridge.setDisplayPerformanceIndex(newIndex, root.connectionID)
            }
            DisplaySetting {
                objectName: "resolutionSetting"
                width: column.width
                visible: root.showExtendConnectionControls && options.length > 0
                name: qsTranslate("DisplaySettingsWidget", "Resolution")
                description: qsTranslate("DisplaySettingsWidget", "The screen resolution to use when extending to another display. Higher resolutions provide a higher quality and more crisp display, but will use more system resources.")
                options: root.displaySettings ? root.displaySettings.displayResolutionOptions : []
                currentIndex: root.displaySettings ? root.displaySettings.resolutionIndex : 0
                onIndexAndValueUpdated: if (visible && newIndex >= 0)
                                            uiSignalsBridge.setResolutionIndex(newIndex, newValue, root.connectionID)
            }
            DisplaySetting {
                id: scaling
                objectName: "scalingSetting"
                width: column.width
                visible: root.showExtendConnectionControls && options.length > 0
                name: qsTranslate("DisplaySettingsWidget", "Scale and layout")
                description: qsTranslate("DisplaySettingsWidget", "Change the size of text, apps, and other items.")
                options: root.displaySettings ? root.displaySettings.displayScalingOptions : []
                currentIndex: 0
                onIndexAndValueUpdated: if (visible && newIndex >= 0)
                                            uiSignalsBridge.setScalingValue(newIndex, newValue, root.connectionID)
                Connections {
                    target: root.displaySettings
                    ignoreUnknownSignals: true
                    function onScalingIndexChanged() { scaling.currentIndex = root.displaySettings.scalingIndex }
                    function onDisplayScalingOptionsChanged() {
                        scaling.currentIndex = -1
                        Qt.callLater(function() { if (root.displaySettings) scaling.currentIndex = root.displaySettings.scalingIndex })
                    }
                }
            }
            DisplaySetting {
                objectName: "animationSetting"
                width: column.width
                visible: root.showExtendConnectionControls && root.isExtended && !root.isMirrored
                name: qsTranslate("DisplaySettingsWidget", "Show Monitor Orientation Animation")
                description: qsTranslate("DisplaySettingsWidget", "An arrow will move between the two screens to show the orientation")
                showButton: true
                onButtonClicked: uiSignalsBridge.requestShowMonitorOrientationAnimation(root.connectionID)
            }
        }
    }
}
