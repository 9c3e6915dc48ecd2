// The style-sheet theme: variable substitution on the real sheet in both themes, the default theme, and
// the rescaling of pixel lengths.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include "Subsystems/IvraUI/IvraTheme.h"

namespace {

struct FactorGuard {
    explicit FactorGuard(double f) { IvraTheme::scaleFactor = f; }
    ~FactorGuard() { IvraTheme::scaleFactor = 1.0; }
};

QString Sheet() {
    QFile f(QStringLiteral(":/qss/ivra.qss"));
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromLatin1(f.readAll());
}

TEST(Theme, RealSheetKeepsNoReferenceInEitherTheme) {
    const QString sheet = Sheet();
    ASSERT_FALSE(sheet.isEmpty());
    for (const bool light : {true, false}) {
        IvraTheme::InitializeThemeVariables(false, light);
        QString out = sheet;
        IvraTheme::ApplyThemeVariables(out);
        const int left = out.indexOf(QLatin1Char('['));
        EXPECT_EQ(left, -1) << (light ? "light: " : "dark: ") << out.mid(left, 60).toStdString();
        // Each theme paints the window and the message box its own colour.
        EXPECT_TRUE(out.contains(light ? "QMainWindow { background-color: #f1f2f4; }"
                                       : "QMainWindow { background-color: #242727; }"));
    }
}

TEST(Theme, DefaultThemeWinsAndUnchangedLightValuesKeepTheDarkOnes) {
    IvraTheme::variables.clear();
    QString first = "[window background]";
    IvraTheme::ApplyThemeVariables(first);  // before any initialisation: light
    EXPECT_EQ(first, "#f1f2f4");

    IvraTheme::InitializeThemeVariables(true, false);  // useDefault: light although dark was asked
    EXPECT_EQ(IvraTheme::light, 1);
    EXPECT_EQ(IvraTheme::variables.value("window background"), "#f1f2f4");
    const struct {
        const char* name;
        const char* value;
    } light[] = {{"secondary button hover border color", "#fcfcfc"},
                 {"connect button hover border color", "#fcfcfc"},
                 {"cwc button border color", "#000000"},
                 {"theme hover secondary button border", "#33383f"},
                 {"checkbox unchecked", "CheckboxBlankLight.png"},
                 {"button padding", "8px"}};
    for (const auto& row : light) EXPECT_EQ(IvraTheme::variables.value(row.name), row.value) << row.name;

    IvraTheme::InitializeThemeVariables(false, false);
    EXPECT_EQ(IvraTheme::light, 0);
    QString dark = "a: [theme hover secondary button border]; b: [checkbox unchecked];";
    IvraTheme::ApplyThemeVariables(dark);
    EXPECT_EQ(dark, "a: [theme hover secondary button border]; b: CheckboxBlank.png;");
}

TEST(Theme, ReferenceSpellings) {
    IvraTheme::InitializeThemeVariables(false, true);
    const struct {
        const char* in;
        double factor;
        const char* out;
    } rows[] = {
        {"[button padding]", 1.0, "8px"},
        {"[ button padding ]", 1.0, "8px"},
        {"[button padding]", 1.25, "10px"},
        {"[ button padding ]", 1.25, "10px"},
        {"[button  padding]", 1.0, "[button  padding]"},
        {"[Button padding]", 1.0, "[Button padding]"},
        {"[no such variable]", 1.0, "[no such variable]"},
        {"", 1.0, ""},
    };
    for (const auto& r : rows) {
        FactorGuard g(r.factor);
        QString s = r.in;
        IvraTheme::ApplyThemeVariables(s);
        EXPECT_EQ(s, r.out) << r.in << " at " << r.factor;
    }
}

TEST(Theme, PixelLengthsRescaleInPlace) {
    const struct {
        const char* in;
        double factor;
        const char* out;
    } rows[] = {
        {"font-size: 11px;", 1.25, "font-size: 14px;"},
        {"2px 0px", 1.25, "3px 0px"},
        {"width: 1.5px;", 2.0, "width: 1.10px;"},
        {"margin: 9px 10px;", 1.5, "margin: 14px 15px;"},
        {"padding: 7 7em;", 2.0, "padding: 7 7em;"},
        {"x: 99999999999px;", 1.0, "x: 0px;"},
        {"a 100px b 5px", 1.0, "a 100px b 5px"},
    };
    for (const auto& r : rows) {
        FactorGuard g(r.factor);
        EXPECT_EQ(IvraTheme::ScalePixelValues(r.in), r.out) << r.in << " at " << r.factor;
    }
}

}  // namespace
