import QtQuick 2.15
import com.ivra.globals 1.0

// The banner for a missing network or a service that cannot be reached; closed, it stays closed.
AlertBannerIvra {
    id: root
    property bool closedThisRun: false
    title.text: Globals.noInternetConnection ? qsTranslate("NetworkAlertBanner", "Network Issues Detected")
                                             : qsTranslate("NetworkAlertBanner", "Ivra Server Connection Issue")
    message.text: Globals.noInternetConnection
                  ? qsTranslate("NetworkAlertBanner", "Please ensure your Wi-Fi is turned on, avoid using Wi-Fi hotspots, or try moving closer to the Wi-Fi router.")
                  : qsTranslate("NetworkAlertBanner", "We are unable to connect to the Ivra servers. Please contact your network administrator or try again using a different network.")
    bannerIcon.source: "qrc:/Icons/network-disconnected-large.png"
    bannerIcon.visible: true
    onCloseButtonClicked: closedThisRun = true
}
