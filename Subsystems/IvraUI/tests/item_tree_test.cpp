// The item-tree check (preview/ItemTreeCheck.h): first on a small scene holding one of each fault it must
// find, then over every screen of the screenshot tool in both themes at the display scales 1, 1.25, 1.5
// and 2; the keyboard walk through the pages and dialogs; the message box at two scales. A screen's fault fails the test unless tests/reference/known-faults.txt lists it (faults found
// and not mended yet, each reviewed; the list shrinks as they are mended).
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <string>

#include "Subsystems/IvraUI/preview/ItemTreeCheck.h"
#include "Subsystems/IvraUI/preview/PreviewScreens.h"
#include "Subsystems/IvraUI/tests/preview_tool.h"

namespace {

using Ivra::UI::Test::PreviewScreens;
using Ivra::UI::Test::RunPreviewTool;
using Ivra::UI::Test::ToolRun;

void Settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

QString Joined(const QStringList& faults) { return faults.join(QLatin1Char('\n')); }

bool Has(const QStringList& faults, const QString& start, const QString& part) {
    for (const QString& f : faults)
        if (f.startsWith(start) && f.contains(part)) return true;
    return false;
}

// A window with one of each fault, then the same window mended: the check names each fault, and none of
// the mended scene.
TEST(ItemTreeCheck, FindsEachKindOfFaultAndNoneOnceMended) {
    // The scene and its focus mark as files, so the mark is a FocusMark as in the interface.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile mark(dir.filePath("FocusMark.qml"));
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.write(R"(
import QtQuick 2.15
Rectangle { anchors.fill: parent; anchors.margins: -3; color: "transparent"; border.width: 2 }
)");
    mark.close();
    QFile scene(dir.filePath("Scene.qml"));
    ASSERT_TRUE(scene.open(QIODevice::WriteOnly));
    scene.write(R"(
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
Window {
    id: w
    property bool faulty: true
    property color markColour: "#2f9bff"
    width: 400; height: 300; visible: true; color: "#ffffff"
    Text { objectName: "cutShort"; x: 10; y: 10; width: faulty ? 40 : 300; elide: Text.ElideRight
           text: "A long sentence that does not fit"; color: "#202020" }
    Text { objectName: "allowedCut"; x: 10; y: 40; width: 40; elide: Text.ElideRight
           property bool elisionAllowed: true; text: "A name of any length"; color: "#202020" }
    Text { objectName: "faint"; x: 10; y: 70; text: "Faint words"; color: faulty ? "#c8c8c8" : "#505050" }
    Text { objectName: "under"; x: 10; y: 100; text: "Words below"; color: "#202020" }
    Text { objectName: "over"; x: faulty ? 20 : 200; y: 102; text: "Words above"; color: "#202020" }
    Text { objectName: "outside"; x: faulty ? 370 : 300; y: 130; text: "Off the edge"; color: "#202020" }
    Rectangle { x: 10; y: 160; width: 80; height: 22; clip: true; color: "#ffffff"
        Text { objectName: "clipped"; y: faulty ? 10 : 0; text: "Cut line"; color: "#202020" } }
    Button { id: button; objectName: "unmarked"; x: 10; y: 200; text: "Press"
        FocusMark { visible: !w.faulty && button.activeFocus; border.color: w.markColour } }
    Button { objectName: "second"; x: 200; y: 200; text: "Other" }
    Component.onCompleted: button.forceActiveFocus()
}
)");
    scene.close();
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl::fromLocalFile(dir.filePath("Scene.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    ASSERT_TRUE(window);
    window->requestActivate();
    Settle(300);
    QStringList faults = Ivra::UI::Preview::CheckItemTree(window, window->grabWindow(), 1.0);
    EXPECT_TRUE(Has(faults, "truncated text", "A long sentence")) << Joined(faults).toStdString();
    EXPECT_FALSE(Has(faults, "truncated text", "A name of any")) << Joined(faults).toStdString();
    EXPECT_TRUE(Has(faults, "text contrast", "Faint words")) << Joined(faults).toStdString();
    EXPECT_TRUE(Has(faults, "overlap", "Words above")) << Joined(faults).toStdString();
    EXPECT_TRUE(Has(faults, "outside the window", "Off the edge")) << Joined(faults).toStdString();
    EXPECT_TRUE(Has(faults, "cut by the clipping", "Cut line")) << Joined(faults).toStdString();
    EXPECT_TRUE(Has(faults, "no visible focus mark", "Press")) << Joined(faults).toStdString();

    // Mended, but the mark in the primary buttons' blue; then in a colour of its own.
    object->setProperty("faulty", false);
    Settle(200);
    faults = Ivra::UI::Preview::CheckItemTree(window, window->grabWindow(), 1.0);
    ASSERT_EQ(faults.size(), 1) << Joined(faults).toStdString();
    EXPECT_TRUE(Has(faults, "focus mark #2f9bff too close to the primary blue", "Press")) << Joined(faults).toStdString();
    object->setProperty("markColour", QColor("#c2410c"));
    Settle(200);
    faults = Ivra::UI::Preview::CheckItemTree(window, window->grabWindow(), 1.0);
    EXPECT_TRUE(faults.isEmpty()) << Joined(faults).toStdString();
}

// The reviewed faults that are not mended yet, as "<screen>-<theme> <scale>: <fault>" with coordinates
// and measured ratios left out.
QSet<QString> KnownFaults() {
    QSet<QString> known;
    QFile file(QDir(IVRA_UI_REFERENCE_DIR).filePath("known-faults.txt"));
    if (!file.open(QIODevice::ReadOnly)) return known;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QString l = QString::fromUtf8(line).trimmed();
        if (!l.isEmpty() && !l.startsWith(QLatin1Char('#'))) known.insert(l);
    }
    return known;
}

QString Normalized(QString fault) {
    fault.remove(QRegularExpression(QStringLiteral(" at -?\\d+,-?\\d+ \\d+x\\d+")));
    fault.replace(QRegularExpression(QStringLiteral("\\d+\\.\\d\\d")), QStringLiteral("N"));
    fault.replace(QRegularExpression(QStringLiteral("on #[0-9a-f]{6}")), QStringLiteral("on #"));
    return fault;
}

struct Row {
    const char* theme;
    const char* scale;
};

class EveryScreen : public ::testing::TestWithParam<Row> {};

TEST_P(EveryScreen, HasNoFaultOutsideTheReviewedList) {
    const Row row = GetParam();
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QStringList screens = PreviewScreens(out);
    ASSERT_GE(screens.size(), 53);
    const int exitCode =
        RunPreviewTool(out, {"--all", "--check", "--theme", row.theme, "--scale", row.scale, "--out", out.path()},
                       900000, true)
            .exitCode;
    ASSERT_TRUE(exitCode == 0 || exitCode == 3) << "the tool failed: " << exitCode;

    const QSet<QString> known = KnownFaults();
    int unknown = 0;
    for (const QString& screen : screens) {
        QFile file(out.filePath(screen + "-" + row.theme + ".faults"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "not checked: " << screen.toStdString();
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.trimmed().isEmpty()) continue;
            const QString key = QString("%1-%2 %3: %4").arg(screen, row.theme, row.scale, Normalized(QString::fromUtf8(line)));
            if (!known.contains(key)) {
                ++unknown;
                ADD_FAILURE() << key.toStdString();
            }
        }
    }
    EXPECT_EQ(unknown, 0);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, EveryScreen,
                         ::testing::Values(Row{"light", "1"}, Row{"dark", "1"}, Row{"light", "1.25"},
                                           Row{"dark", "1.25"}, Row{"light", "1.5"}, Row{"dark", "1.5"},
                                           Row{"light", "2"}, Row{"dark", "2"}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string n = std::string(info.param.theme) + "_" + info.param.scale;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

// A keyboard user's walk through the signed-out page, the devices, remote-devices and settings pages and
// each dialog, in both themes: Tab pressed on the X server until the focus comes round again, and after
// each press the focused control's mark found in the picture (its pixels in the mark's colour, 3:1 against
// what is around it, apart from the buttons' blue).
struct WalkRow {
    const char* screen;
    const char* reaches;  // a control the walk must pass
};
class KeyboardWalk : public ::testing::TestWithParam<WalkRow> {};

TEST_P(KeyboardWalk, EveryStepShowsTheFocusMark) {
    const WalkRow row = GetParam();
    for (const char* theme : {"light", "dark"}) {
        QTemporaryDir out;
        ASSERT_TRUE(out.isValid());
        const ToolRun run = RunPreviewTool(
            out, {"--screen", row.screen, "--theme", theme, "--walk", "--out", out.path(), "--private-display"}, 120000);
        EXPECT_EQ(run.exitCode, 0) << row.screen << " " << theme << ":\n" << run.output.toStdString();
        QFile file(out.filePath(QString("%1-%2.walk").arg(row.screen, theme)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << row.screen;
        QStringList steps;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty()) steps << QString::fromUtf8(line);
        ASSERT_GE(steps.size(), 2) << row.screen << " " << theme << ": Tab reached no second control";
        EXPECT_EQ(steps.first(), steps.last()) << row.screen << " " << theme << ": the focus did not come round";
        EXPECT_TRUE(steps.filter(QString::fromLatin1(row.reaches)).size() > 0)
            << row.screen << " " << theme << ": the walk never reached " << row.reaches << "\n"
            << steps.join("\n").toStdString();
        for (const QString& step : steps) {
            EXPECT_TRUE(!step.isEmpty() && !step.contains(": ")) << row.screen << " " << theme << ": " << step.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    PagesAndDialogs, KeyboardWalk,
    ::testing::Values(WalkRow{"main-signed-out", "createAccountButton"}, WalkRow{"main-devices", "newDeviceButton"},
                      WalkRow{"main-remote-devices", "deviceIdField"}, WalkRow{"main-settings", "settingAutoUpdateBox"},
                      WalkRow{"dialog-cwc-request", "cwcDenyButton"}, WalkRow{"dialog-cwc-file-transfer", "cwcAllowButton"},
                      WalkRow{"dialog-regenerate-id", "regenerateNoButton"},
                      WalkRow{"dialog-access-code", "accessCodeCancelButton"}, WalkRow{"dialog-same-code", "updateAccessOkButton"},
                      WalkRow{"dialog-prevent-sleep", "preventSleepEnableButton"}, WalkRow{"dialog-network", "networkAlertCloseButton"},
                      WalkRow{"dialog-sign-out", "signOutCancelButton"}, WalkRow{"dialog-cwc-connecting", "cwcConnectingButton"},
                      WalkRow{"dialog-amds", "amdsOkButton"}, WalkRow{"dialog-gpu-driver", "PrimaryButton"},
                      WalkRow{"dialog-generic-message", "okButton"}, WalkRow{"dialog-photoshop-fix", "adobeNoButton"},
                      WalkRow{"dialog-protected-content", "protectedOkButton"}, WalkRow{"dialog-mirror-selection", "screenChoiceButton"}),
    [](const ::testing::TestParamInfo<WalkRow>& info) {
        std::string n = info.param.screen;
        for (char& c : n)
            if (c == '-') c = '_';
        return n;
    });

// The widget message box grows with the display scale (Qt holds its width to 500 pixels otherwise, and
// its text would wrap into more lines instead).
TEST(MessageBox, GrowsWithTheDisplayScale) {
    QSize sizes[2];
    const char* scales[2] = {"1", "2"};
    for (int i = 0; i < 2; ++i) {
        QTemporaryDir out;
        ASSERT_TRUE(out.isValid());
        ASSERT_EQ(RunPreviewTool(out, {"--screen", "dialog-message-box", "--theme", "dark", "--scale", scales[i], "--out",
                                       out.path(), "--private-display"},
                                 60000)
                      .exitCode,
                  0);
        sizes[i] = QImage(out.filePath("dialog-message-box-dark.png")).size();
        ASSERT_FALSE(sizes[i].isEmpty());
    }
    EXPECT_GE(sizes[1].width(), sizes[0].width() * 18 / 10) << sizes[0].width() << " at 1, " << sizes[1].width() << " at 2";
    EXPECT_LE(sizes[1].height(), sizes[0].height() * 25 / 10) << "the text wrapped into more lines";
}

}  // namespace

int main(int argc, char** argv) {
    if (Ivra::UI::Preview::StartPrivateXvfb(1.0) < 0) return 1;
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
