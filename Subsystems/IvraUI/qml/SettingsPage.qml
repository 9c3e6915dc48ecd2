import QtQuick 2.15

PagePlaceholder {
    title: qsTranslate("SettingsPage", "Settings")
}
