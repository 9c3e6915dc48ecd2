pragma Singleton
import QtQuick 2.15

// Sizes of the whole interface: design sizes at 96 DPI times the display scale of the main window, and a
// few flags the pages share, read from the bridge.
QtObject {
    property double displayScale: 1

    property int fontSizeXS: Math.round(10 * displayScale)
    property int fontSizeS: Math.round(11 * displayScale)
    property int fontSizeM: Math.round(12 * displayScale)
    property int fontSizeL: Math.round(14 * displayScale)
    property int fontSizeXL: Math.round(16 * displayScale)
    property int fontSizeXXL: Math.round(18 * displayScale)
    property int fontSizeXXXL: Math.round(24 * displayScale)

    property int marginXS: Math.round(3 * displayScale)
    property int marginSmall: Math.round(5 * displayScale)
    property int marginNormal: Math.round(10 * displayScale)
    property int marginLarge: Math.round(20 * displayScale)
    property int marginXL: Math.round(25 * displayScale)

    property int radiusSmall: Math.round(5 * displayScale)
    property int radiusNormal: Math.round(10 * displayScale)
    property int radiusLarge: Math.round(16 * displayScale)

    // Stored into integers: the fraction is dropped.
    property int borderWidthNormal: 1 * displayScale
    property int iconSizeSmall: 12 * displayScale
    property int iconSize: Math.round(16 * displayScale)
    property int iconSizeLarge: 25 * displayScale
    property int iconSizeXL: 30 * displayScale
    property int ivraIconSize: 74 * displayScale

    property bool isFileTransferEnabled: uiSignalsBridge.isFileTransferFeatureAvailable
                                         && uiSignalsBridge.isFileTransferEnabled
    property bool isKMSEnabled: uiSignalsBridge.isKMSEnabled
    property bool isKMS: uiSignalsBridge.connectionIsKMS
    property bool noInternetConnection: uiSignalsBridge.noNetworkConnection
    property bool networkIssuesDetected: uiSignalsBridge.showNetworkAlert
    property bool firewallNotConfigured: uiSignalsBridge.showFirewallAlert
    property bool showConnectionPage: uiSignalsBridge.isConnected || uiSignalsBridge.isConnectionStarting

    // Addresses of help pages: the product's site is the application's organisation domain.
    property string websiteUrl: Qt.application.domain !== "" ? "https://" + Qt.application.domain : ""
    property string firewallHelpUrl: websiteUrl !== "" ? websiteUrl + "/help-center/windows-10-firewall" : ""
    property string appleServiceArticleUrl: "https://support.apple.com/"
}
