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
    property color disabledTextColor: "#6f767e"
    property color textWarningColor: "#ff0909"
    property color settingBackgroundChecked: isLightTheme ? "#fcfcfc" : "#2c2f35"
    property color settingBackgroundUnchecked: isLightTheme ? "#e3e5eb" : "#1a1e1e"
    property color connectionBackground: isLightTheme ? "#ffffff" : "#1A1E1E"
    property color popupBackground: settingBackgroundChecked
    property color popupBorder: "#b3b6b9"
    property color lineColor: isLightTheme ? "#EBECF3" : "#32353C"
    property color networkAlertBackgroundColor: isLightTheme ? "#fdeeee" : "#2f3032"
    property color newDeviceNotificationBackground: "#1de7b7"
    property color linkColor: isLightTheme ? "blue" : "steelblue"
    // The mark around the control that has the keyboard focus.
    property color focusColor: "#2f9bff"
}
