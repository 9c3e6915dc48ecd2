// The widget style sheet's theme: every bracketed variable of the sheet (":/qss/ivra.qss") becomes its
// value for the light or the dark theme, and every pixel length is rescaled to the screen's logical DPI.
// One process-wide variable map, GUI thread only.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>

class IvraTheme : public QObject {
    Q_OBJECT

public:
    // Rebuilds the map for one theme; with useDefault the default theme (light) wins over `light`.
    static void InitializeThemeVariables(bool useDefault, bool light);
    // Replaces "[name]" and "[ name ]" by the variable's value (building the light map when the map is
    // empty), then rescales the pixel lengths.
    static void ApplyThemeVariables(QString& styleSheet);
    // A copy of the sheet with every "<digits>px" multiplied by scaleFactor, rounded half away from zero.
    static QString ScalePixelValues(const QString& styleSheet);

    static QMap<QString, QString> variables;
    static bool useDefault;
    static int defaultLight;
    static int light;
    // The caller sets it to the rounded logical DPI / 96 around one application of the sheet.
    static double scaleFactor;
    static int logicalDpi;
};
