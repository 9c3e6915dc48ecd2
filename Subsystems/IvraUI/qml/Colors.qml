pragma Singleton
import QtQuick 2.15

// Colours of the whole interface in the light and the dark theme; any theme text but "light" is dark.
QtObject {
    property string theme: uiSignalsBridge.theme
    property bool isLightTheme: theme === "light"

    property color mainBackgroundColor: isLightTheme ? "#f1f2f4" : "#242727"
    property color textColorLight: "#404d61"
    property color textColorDark: "#fcfcfc"
    property color defaultTextColor: isLightTheme ? textColorLight : textColorDark
    property color disabledTextColorLight: "#6f767e"
    property color disabledTextColorDark: "#6f767e"
    // Also the colour of secondary texts (subtitles, states): 4.5:1 on the pages and cards of its theme.
    property color disabledTextColor: isLightTheme ? "#5f666d" : "#a3aab2"
    // The primary buttons' blue (white text on it reads at 4.5:1) and blue text on the theme's boxes.
    property color primaryColor: "#1a73d9"
    property color primaryHoverColor: "#1560b8"
    property color accentTextColor: isLightTheme ? "#1a6fcf" : "#5cb0ff"
    property color textWarningColor: "#ff0909"
    // Warnings and confirmations written in text: 4.5:1 on the boxes of their theme.
    property color warningTextColor: isLightTheme ? "#c81e1e" : "#ff7070"
    property color successTextColor: isLightTheme ? "#0f7a3f" : "#4ade80"
    property color settingBackgroundChecked: isLightTheme ? "#fcfcfc" : "#2c2f35"
    property color settingBackgroundUnchecked: isLightTheme ? "#e3e5eb" : "#1a1e1e"
    property color connectionBackground: isLightTheme ? "#ffffff" : "#1A1E1E"
    property color popupBackground: settingBackgroundChecked
    property color popupBorder: "#b3b6b9"
    property color lineColor: isLightTheme ? "#EBECF3" : "#32353C"
    property color networkAlertBackgroundColor: isLightTheme ? "#fdeeee" : "#2f3032"
    property color newDeviceNotificationBackground: "#1de7b7"
    property color linkColor: isLightTheme ? "#1a4fd6" : "#8cc4ff"
    // The mark around the control that has the keyboard focus: apart from the primary buttons' blue, and
    // at least 3:1 against the page, the cards and the dialogs of its theme.
    property color focusColorOnLight: "#c2410c"
    property color focusColor: isLightTheme ? focusColorOnLight : "#ffb347"
}
