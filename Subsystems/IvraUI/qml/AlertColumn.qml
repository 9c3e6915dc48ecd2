import QtQuick 2.15
import com.ivra.globals 1.0
import com.ivra.colors 1.0

// The alerts at the bottom of the page area: network problems, the firewall, the Apple device service.
Column {
    id: root
    property int currentPage: 0
    // From the conditions, not from the items' visibility, which also follows this column's own.
    readonly property bool showNetwork: Globals.networkIssuesDetected && currentPage !== 3 && !networkBanner.closedThisRun
    readonly property bool showFirewall: Globals.firewallNotConfigured && !firewallBanner.closedThisRun
    readonly property bool showAppleService: uiSignalsBridge.showAMDSAlert && currentPage === 0
    readonly property bool anyShown: showNetwork || showFirewall || showAppleService
    spacing: Globals.marginNormal

    NetworkAlertBanner {
        id: networkBanner
        objectName: "networkBanner"
        visible: root.showNetwork
    }
    FirewallAlertBanner {
        id: firewallBanner
        objectName: "firewallBanner"
        visible: root.showFirewall
    }
    Text {
        id: appleServiceLabel
        objectName: "appleServiceLabel"
        width: root.width
        visible: root.showAppleService
        // The controller's own notice, with its link.
        text: uiSignalsBridge.aMDSWarningLabel
        textFormat: Text.StyledText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        linkColor: Colors.linkColor
        color: Colors.defaultTextColor
        font.family: "DM Sans"
        font.pixelSize: Globals.fontSizeM
        onLinkActivated: Qt.openUrlExternally(Globals.appleServiceArticleUrl)
    }
}
