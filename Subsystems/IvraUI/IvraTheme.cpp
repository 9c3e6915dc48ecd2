#include "Subsystems/IvraUI/IvraTheme.h"

#include <QRegularExpression>

#include <cmath>

// The style sheet lives in this library's resources; a static library's resources are registered by hand.
static int RegisterStyleSheetResource() {
    Q_INIT_RESOURCE(ivra_qss);
    return 0;
}
static const int kStyleSheetResource = RegisterStyleSheetResource();

QMap<QString, QString> IvraTheme::variables;
bool IvraTheme::useDefault = true;
int IvraTheme::defaultLight = 1;
int IvraTheme::light = 1;
double IvraTheme::scaleFactor = 1.0;
int IvraTheme::logicalDpi = 96;

namespace {

struct Metric {
    const char* name;
    int pixels;
};

const Metric kMetrics[] = {
    {"button padding", 8},
    {"button min width", 138},
    {"connect button min width", 60},
    {"navigation button min width", 180},
    {"button radius", 5},
    {"border width", 1},
    {"highlight border width", 3},
    {"combo box height", 20},
    {"combo box width", 124},
    {"combo pad left", 8},
    {"combo pad right", 4},
    {"combo pad top", 1},
    {"combo pad bottom", 1},
    {"combo popup border width", 1},
    {"combo popup pad left", 4},
    {"display border radius", 5},
    {"combo popup pad right", 4},
    {"combo popup pad top", 1},
    {"combo popup pad bottom", 1},
    {"combo arrow width", 20},
    {"combo arrow height", 20},
    {"combo arrow padding", 4},
    {"combo drop down width", 20},
    {"combo border width", 1},
    {"combo radius", 0},
    {"scroll bar width", 10},
    {"scroll bar radius", 4},
    {"group radius", 10},
    {"checkbox size", 12},
    {"message box top margin", 12},
    {"profile menu button right padding", 30},
};

// dark: null for a variable only the light theme has; light: null where the light theme keeps the dark
// value.
struct Colour {
    const char* name;
    const char* dark;
    const char* light;
};

const Colour kColours[] = {
    {"window background", "#242727", "#f1f2f4"},
    {"text color", "#fcfcfc", "#404d61"},
    {"disabled text color", "#6f767e", "#9ea2ad"},
    {"disabled label text color", "#636568", "#B3B6B9"},
    {"disabled indicator color", "#804c5051", "#80b3b6b9"},
    {"disabled indicator text color", "#80b3b6b9", "#80ffffff"},
    {"lighter label color", "#B3B6B9", "#6F767E"},
    {"hover text color", "#2f9bff", "#2f9bff"},
    {"text warning color", "#ff0909", "#ff0909"},
    {"text good color", "#16bf66", "#16bf66"},
    {"left panel background", "#191d1d", "#fcfcfc"},
    {"primary button background", "#2f9bff", "#2f9bff"},
    {"primary button text color", "#fcfcfc", "#ffffff"},
    {"primary button hover background", "#53acff", "#53acff"},
    {"primary button disabled background", "transparent", "transparent"},
    {"primary button disabled text color", "#b3b6b9", "#b3b6b9"},
    {"primary button disabled border color", "#b3b6b9", "#b3b6b9"},
    {"secondary button background", "transparent", "#efefef"},
    {"secondary button text color", "#fcfcfc", "#1a1d1f"},
    {"secondary button border color", "#383839", "#33383f"},
    {"secondary button hover background", "#272b30", "#c9c9c9"},
    {"secondary button hover border color", "#fcfcfc", nullptr},
    {"new device button text color", "#b3b6b9", "#6f767e"},
    {"connect button background", "transparent", "#ffffff"},
    {"connect button text color", "#fcfcfc", "#1a1d1f"},
    {"connect button border color", "#383839", "#33383f"},
    {"connect button hover background", "#272b30", "#c9c9c9"},
    {"connect button hover border color", "#fcfcfc", nullptr},
    {"cwc button background", "#ffffff", "#ffffff"},
    {"cwc button hover background", "#2f9bff", "#2f9bff"},
    {"cwc button text color", "#404d61", "#404d61"},
    {"cwc button hover text color", "#ffffff", "#ffffff"},
    {"cwc button border color", "#000000", nullptr},
    {"theme hover secondary button border", nullptr, "#33383f"},
    {"disconnect button background", "#f76353", nullptr},
    {"disconnect button hover background", "#f10707", nullptr},
    {"sign in panel background", "#1a1d1f", "#ffffff"},
    {"news button background", "#ffd88d", "#ffc536"},
    {"news button text color", "#272b30", "#ffffff"},
    {"news button hover background", "#ffe78d", "#ffd236"},
    {"news button hover text color", "#272b30", "#ffffff"},
    {"news panel background", "#272b30", "#efefef"},
    {"navigation button background", "transparent", "transparent"},
    {"navigation button hover background", "#2c2f35", "#f1f2f4"},
    {"navigation button checked background", "#2d2f35", "#e8ecf1"},
    {"navigation button gradient start", "#252931", "#e2e8f1"},
    {"navigation button gradient stop", "#323337", "#ebedf0"},
    {"navigation button text color", "#b3b6b9", "#6f767e"},
    {"navigation button text color checked", "#fcfcfc", "#404d61"},
    {"display preview background", "#212324", "#212324"},
    {"display preview border", "#383839", "#383839"},
    {"display preview hover background", "#272b30", "#272b30"},
    {"display preview checked background", "#6f767e", "#6f767e"},
    {"display preview checked border", "#ffffff", "#ffffff"},
    {"line color", "#6f767e", "#cdcdcd"},
    {"settings group background", "#1a1e1e", "#e3e5eb"},
    {"settings group background checked", "#2c2f35", "#fcfcfc"},
    {"display settings group background", "#2c2f35", "#f9f9f9"},
    {"device group background", "#2c3135", "#ffffff"},
    {"device id group background", "#cbe7f6", "#cbe7f6"},
    {"device id group background new", "#98ebbf", "#98ebbf"},
    {"device id text color", "#2b4666", "#2b4666"},
    {"access code text color", "#2f9bff", "#2f9bff"},
    {"access group background", "#2c2f35", "#ffffff"},
    {"remote device group background", "#151a1a", "#ffffff"},
    {"remote device id background", "#313337", "#ffffff"},
    {"remote device id text color", "#2f9bff", "#2f9bff"},
    {"remote device id border color", "#2f9bff", "#2f9bff"},
    {"remote device id empty text color", "#748092", "#565f72"},
    {"remote device id empty border color", "#748092", "#565F72"},
    {"allow access border color", "#6f767e", "#dfe1e4"},
    {"connection group background", "#212324", "#ffffff"},
    {"connection type button", "#111315", "#f0f0f0"},
    {"connection type button checked", "#272b30", "#efefef"},
    {"connection type button hover", "#464d56", "#bcbcbc"},
    {"checkbox checked", "CheckboxChecked.png", "CheckboxChecked.png"},
    {"checkbox unchecked", "CheckboxBlank.png", "CheckboxBlankLight.png"},
    {"checkbox disabled", "CheckboxCheckedDisabled.png", "CheckboxCheckedDisabledLight.png"},
    {"combo box background", "#fcfcfc", "#fcfcfc"},
    {"combo box border color", "#404d61", "#404d61"},
    {"scroll bar foreground", "#6f767e", "#bcc4ce"},
    {"scroll bar background", "#434343", "#e5e9f1"},
    {"horiz scroll bar foreground", "#6f767e", "#bcc4ce"},
    {"new device background", "#272b30", "#fcfcfc"},
    {"profile popup background", "#101010", "#ffffff"},
    {"notification background", "#1de7b7", "#1de7b7"},
    {"line edit background", "#272b30", "#fcfcfc"},
    {"hovered display border color", "#2f9bff", nullptr},
    {"active display border color", "#e4e4e4", "#404d61"},
    {"network alert banner background", "#2f3032", "#fdeeee"},
    {"network alert dialog background", "#1a1e1e", "#ffffff"},
    {"network alert banner overlay background", "#7f242727", "#7fF1F2F4"},
    {"network alert dialog overlay background", "#55000000", "#7fceccce"},
};

}  // namespace

void IvraTheme::InitializeThemeVariables(bool useDefault_, bool light_) {
    (void)kStyleSheetResource;
    useDefault = useDefault_;
    light = useDefault_ ? defaultLight : (light_ ? 1 : 0);
    variables.clear();
    for (const Metric& m : kMetrics) variables.insert(QLatin1String(m.name), QStringLiteral("%1px").arg(m.pixels));
    for (const Colour& c : kColours) {
        if (c.dark) variables.insert(QLatin1String(c.name), QLatin1String(c.dark));
    }
    if (light != 1) return;
    for (const Colour& c : kColours) {
        if (c.light) variables.insert(QLatin1String(c.name), QLatin1String(c.light));
    }
}

void IvraTheme::ApplyThemeVariables(QString& styleSheet) {
    if (variables.isEmpty()) InitializeThemeVariables(true, true);
    for (auto it = variables.constBegin(); it != variables.constEnd(); ++it) {
        styleSheet.replace(QLatin1Char('[') + it.key() + QLatin1Char(']'), it.value());
        styleSheet.replace(QLatin1String("[ ") + it.key() + QLatin1String(" ]"), it.value());
    }
    styleSheet = ScalePixelValues(styleSheet);
}

QString IvraTheme::ScalePixelValues(const QString& styleSheet) {
    static const QRegularExpression kPixels(QStringLiteral("(\\d+)px"));
    QList<QRegularExpressionMatch> matches;
    for (auto it = kPixels.globalMatch(styleSheet); it.hasNext();) matches.append(it.next());
    QString out = styleSheet;
    for (int i = matches.size() - 1; i >= 0; --i) {
        const QRegularExpressionMatch& m = matches.at(i);
        bool ok = false;
        const int digits = m.captured(1).toInt(&ok);  // too long for an int: 0
        const long scaled = std::lround((ok ? digits : 0) * scaleFactor);
        out.replace(m.capturedStart(0), m.capturedLength(0), QString::number(scaled) + QLatin1String("px"));
    }
    return out;
}
