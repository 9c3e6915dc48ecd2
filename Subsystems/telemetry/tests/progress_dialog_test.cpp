// The progress dialog in a real X display: one dialog, its first title, its text, its place, and a whole
// report run behind it.
#include "Subsystems/telemetry/progress/IvraProgressDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>

#include <filesystem>
#include <stdlib.h>

using namespace Ivra::Diagnostics;

namespace {

QLabel* Label() {
    QWidget* w = GetProgressDialogWindow();
    return w ? w->findChild<QLabel*>(QStringLiteral("label19001")) : nullptr;
}

class ProgressDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* display = getenv("DISPLAY");
        if (!display || !*display) return;
        static int argc = 1;
        static char name[] = "progress_dialog_test";
        static char* argv[] = {name, nullptr};
        s_app = new QApplication(argc, argv);
    }
    void SetUp() override {
        if (!s_app) GTEST_SKIP() << "no X display (DISPLAY is not set)";
    }
    void TearDown() override { CloseProgressDialog(); }
    static QApplication* s_app;
};
QApplication* ProgressDialogTest::s_app = nullptr;

TEST(ProgressDialogPlace, CentredOnTheScreen) {
    int x = 0, y = 0;
    CentredPosition(1920, 1080, 405, 81, &x, &y);
    EXPECT_EQ(x, 960 - 203);
    EXPECT_EQ(y, 540 - 41);
    CentredPosition(100, 100, 300, 300, &x, &y);
    EXPECT_EQ(x, -100);
}

TEST_F(ProgressDialogTest, OneDialogWithItsFirstTitle) {
    SetProgressText(L"before any dialog");  // nothing happens
    EXPECT_EQ(GetProgressDialogWindow(), nullptr);
    ShowProgressDialog(L"First title", nullptr);
    QWidget* dialog = GetProgressDialogWindow();
    ASSERT_NE(dialog, nullptr);
    ShowProgressDialog(L"Second title", nullptr);
    EXPECT_EQ(GetProgressDialogWindow(), dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("First title"));
    ASSERT_NE(Label(), nullptr);
    EXPECT_EQ(Label()->text(), QStringLiteral("Operation in progress."));
    SetProgressText(L"Step two");
    EXPECT_EQ(Label()->text(), QStringLiteral("Step two"));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_GT(dialog->width(), dialog->height());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint centre = dialog->frameGeometry().center();
    EXPECT_LE(std::abs(centre.x() - screen.center().x()), 2);
    EXPECT_LE(std::abs(centre.y() - screen.center().y()), 2);
    CloseProgressDialog();
    EXPECT_EQ(GetProgressDialogWindow(), nullptr);
    CloseProgressDialog();  // twice: nothing
}

TEST_F(ProgressDialogTest, ReportRunBehindTheDialog) {
    char tmpl[] = "/tmp/ivra-dialog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    DiagnosticsOptions o;
    o.mux.address = "unix:" + dir + "/none";
    o.mux.timeoutMs = 200;
    o.inventory.querySystemBus = false;
    std::string error;
    ASSERT_TRUE(RunDiagnosticsReportWithDialog(nullptr, dir + "/report.txt", o, &error)) << error;
    EXPECT_TRUE(std::filesystem::exists(dir + "/report.txt"));
    EXPECT_EQ(GetProgressDialogWindow(), nullptr) << "the dialog is gone once the report is written";
    std::filesystem::remove_all(dir);
}

}  // namespace
