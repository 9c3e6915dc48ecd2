import QtQuick 2.15

PopupPlaceholder {
    title: qsTranslate("CwcPreventSleepNotification", "Enable Prevent Sleep?")
}
