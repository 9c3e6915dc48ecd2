import QtQuick 2.15
import com.ivra.globals 1.0

// The banner shown while the firewall seems to block the program's services.
AlertBannerIvra {
    id: root
    property bool closedThisRun: false
    property string helpUrl: Globals.firewallHelpUrl
    title.text: qsTranslate("FirewallAlertBanner", "Firewall blocking Ivra app")
    message.text: qsTranslate("FirewallAlertBanner", "This computer's firewall appears to be blocking access to Ivra's server and Ivra may not work properly.")
    button.text: helpUrl !== "" ? qsTranslate("FirewallAlertBanner", "Learn More") : ""
    onTextButtonClicked: Qt.openUrlExternally(helpUrl)
    onCloseButtonClicked: closedThisRun = true
}
