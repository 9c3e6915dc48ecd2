import QtQuick 2.15

PopupPlaceholder {
    property bool attended: false
    property bool showAtStartUp: false
    title: qsTranslate("AccessCode", "Access Code")
}
