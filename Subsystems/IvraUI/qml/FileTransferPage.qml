import QtQuick 2.15

PagePlaceholder {
    title: qsTranslate("IvraMainWindow", "File Transfer")
    subtitle: qsTranslate("IvraMainWindow", "Send and receive files between devices")
}
