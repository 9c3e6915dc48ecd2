import QtQuick 2.15

PagePlaceholder {
    title: qsTranslate("ConnectDevicesPage", "My Devices")
    subtitle: qsTranslate("ConnectDevicesPage", "Connect to devices that are logged in with your email")
}
