import QtQuick 2.15

PagePlaceholder {
    title: qsTranslate("ConnectWithCodePage", "Remote Devices")
    subtitle: qsTranslate("ConnectWithCodePage", "Connect to remote devices with an ID and Access Code")
}
