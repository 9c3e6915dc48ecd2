import QtQuick 2.15

PagePlaceholder {
    title: qsTranslate("AndroidDriverInstaller", "Android Driver Installer")
}
