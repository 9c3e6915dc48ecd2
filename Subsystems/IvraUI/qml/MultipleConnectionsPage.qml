import QtQuick 2.15

PagePlaceholder {
    title: qsTranslate("ConnectionPage", "My Devices")
    subtitle: uiSignalsBridge.isConnectionStarting ? qsTranslate("ConnectionPage", "Connecting...")
                                                   : uiSignalsBridge.connectionName
}
