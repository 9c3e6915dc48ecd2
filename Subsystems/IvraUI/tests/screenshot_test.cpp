// Every screen of the screenshot tool, drawn from the real QML and bridge, against the stored pictures,
// within a tolerance (font rendering and anti-aliasing may differ by a little). The stored pictures are at
// half size; tests/reference/update.sh makes them anew when the design changes (look at each before
// committing them).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QStringList>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

#include "Subsystems/IvraUI/tests/preview_tool.h"

namespace {

struct Row {
    const char* theme;
};

class Screenshot : public ::testing::TestWithParam<Row> {};

QImage Half(const QImage& image) {
    return image.convertToFormat(QImage::Format_RGB32)
        .scaled(image.width() / 2, image.height() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Runs the screenshot tool, its output shown; its exit code.
int RunTool(const QTemporaryDir& out, const QStringList& arguments, int timeoutMs) {
    return Ivra::UI::Test::RunPreviewTool(out, arguments, timeoutMs, true).exitCode;
}

// The share of pixels of taken (at half size) that differ from reference by more than a little.
double DifferingShare(const QImage& half, const QImage& reference) {
    int differing = 0;
    for (int y = 0; y < half.height(); ++y) {
        const QRgb* a = reinterpret_cast<const QRgb*>(half.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(reference.constScanLine(y));
        for (int x = 0; x < half.width(); ++x) {
            const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                    std::abs(qBlue(a[x]) - qBlue(b[x]))});
            if (d > 40) ++differing;
        }
    }
    return double(differing) / (half.width() * half.height());
}

// Every screen of the tool (see ivra-ui-preview --list) in the theme, against its stored picture.
TEST_P(Screenshot, EveryScreenMatchesItsStoredPicture) {
    const char* theme = GetParam().theme;
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QStringList screens = Ivra::UI::Test::PreviewScreens(out);
    ASSERT_GE(screens.size(), 53);
    ASSERT_EQ(RunTool(out, {"--all", "--theme", theme, "--out", out.path()}, 600000), 0);
    const bool update = std::getenv("IVRA_UPDATE_UI_REFERENCES") != nullptr;
    for (const QString& screen : screens) {
        const QString name = QString("%1-%2.png").arg(screen, theme);
        const QImage taken(out.filePath(name));
        ASSERT_FALSE(taken.isNull()) << name.toStdString();
        const QImage half = Half(taken);
        const QString referencePath = QDir(IVRA_UI_REFERENCE_DIR).filePath(name);
        if (update) {
            EXPECT_TRUE(half.save(referencePath)) << referencePath.toStdString();
            continue;
        }
        const QImage reference = QImage(referencePath).convertToFormat(QImage::Format_RGB32);
        if (reference.isNull()) {
            ADD_FAILURE() << "no stored picture " << referencePath.toStdString();
            continue;
        }
        if (reference.size() != half.size()) {
            ADD_FAILURE() << name.toStdString() << " is " << half.width() << "x" << half.height() << " at half size, the "
                          << "stored picture " << reference.width() << "x" << reference.height();
            continue;
        }
        const double share = DifferingShare(half, reference);
        if (share > 0.01) half.save(QDir(QDir::tempPath()).filePath("ui-screenshot-" + name));
        EXPECT_LE(share, 0.01) << name.toStdString() << ": " << int(share * 100 + 0.5)
                               << "% of the pixels differ; the picture taken is in " << QDir::tempPath().toStdString();
    }
    if (update) GTEST_SKIP() << "wrote the stored pictures into " << IVRA_UI_REFERENCE_DIR;
}

INSTANTIATE_TEST_SUITE_P(EveryScreen, Screenshot, ::testing::Values(Row{"light"}, Row{"dark"}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.theme); });

// The screen inventory the reviewers go through, row by row: the pictures that show each row. A row
// without pictures says why; every other row must be drawn, in each theme, and not be blank.
struct InventoryRow {
    int row;
    const char* screen;
    std::vector<const char*> pictures;
    const char* notDrawnBecause = nullptr;
};
const std::vector<InventoryRow> kInventory = {
    {1, "tray icon and menu", {"tray-menu"}},
    {2, "main window", {"main-signed-out", "main-devices"}},
    {3, "navigation pane, top", {"main-devices", "main-profile-menu", "main-devices-focus", "main-connected"}},
    {4, "navigation pane, bottom", {"main-devices"}},
    {5, "alert column", {"main-alerts"}},
    {6, "new-device strip", {"devices-notification"}},
    {7, "devices page", {"devices-empty", "devices-mixed", "devices-wireless-off"}},
    {8, "device card", {"devices-mixed", "devices-long-name", "remote-devices-two-pcs"}},
    {9, "add-device page", {"main-add-device", "main-add-device-mac", "main-add-device-ios", "main-add-device-chromebook"}},
    {10, "connections page", {"main-connected"}},
    {11, "connection row", {"main-connected", "connections-mirror-statistics"}},
    {12, "row settings", {"connections-mirror-statistics"}},
    {13, "display settings", {"connections-mirror-statistics"}},
    {14, "mirror selection", {"connections-mirror-selection", "dialog-mirror-selection"}},
    {15, "floating connection window", {"floating-connection-window"}},
    {16, "desktop viewer", {"viewer-page", "viewer-page-secure-desktop", "viewer-page-adjusting"}},
    {17, "remote devices page, left", {"main-remote-devices", "remote-devices-access"}},
    {18, "remote devices page, right", {"remote-devices-connect", "remote-devices-invalid"}},
    {19, "connecting dialog", {"dialog-cwc-connecting", "dialog-cwc-rejected"}},
    {20, "regenerate dialog", {"dialog-regenerate-id"}},
    {21, "access-code dialog", {"dialog-access-code", "dialog-access-code-weak"}},
    {22, "same-code notice", {"dialog-same-code", "dialog-same-code-startup"}},
    {23, "prevent-sleep prompt", {"dialog-prevent-sleep"}},
    {24, "incoming request", {"dialog-cwc-request", "remote-devices-long-name"}},
    {25, "file-transfer request", {"dialog-cwc-file-transfer"}},
    {26, "settings page", {"main-settings", "main-settings-service", "main-settings-end"}},
    {27, "android driver installer", {"main-android-installer"}},
    {28, "sign-in page", {"main-signed-out", "signin-verification", "signin-server-chooser"}},
    {29, "sign-out dialog", {"dialog-sign-out"}},
    {30, "apple service dialog", {"dialog-amds"}},
    {31, "photoshop fix dialog", {"dialog-photoshop-fix"}},
    {32, "gpu dialog", {"dialog-gpu-driver"}},
    {33, "generic message", {"dialog-generic-message"}},
    {34, "protected content", {"dialog-protected-content"}},
    {35, "network dialog", {"dialog-network"}},
    {36, "widget message box", {"dialog-message-box"}},
    {37, "file transfer page", {}, "the page never loads; its area stays empty"},
};

// Blank: one colour over nearly all of the picture.
bool Blank(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    const QRgb first = image.pixel(0, 0);
    long other = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (line[x] != first) ++other;
    }
    return other < long(image.width()) * image.height() / 200;
}

TEST(ScreenInventory, EveryRowOfTheInventoryIsInTheTable) {
    ASSERT_EQ(kInventory.size(), 37u);
    for (size_t i = 0; i < kInventory.size(); ++i) {
        EXPECT_EQ(kInventory[i].row, int(i) + 1);
        EXPECT_NE(kInventory[i].pictures.empty(), kInventory[i].notDrawnBecause == nullptr)
            << "row " << kInventory[i].row << ": pictures, or a reason why there are none";
    }
}

TEST(ScreenInventory, EveryScreenIsDrawnInBothThemes) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    for (const char* theme : {"light", "dark"}) {
        ASSERT_EQ(RunTool(out, {"--all", "--theme", theme, "--out", out.path()}, 600000), 0) << theme;
        for (const InventoryRow& row : kInventory) {
            for (const char* screen : row.pictures) {
                const QString name = QString("%1-%2.png").arg(screen, theme);
                const QImage picture(out.filePath(name));
                EXPECT_FALSE(picture.isNull()) << "row " << row.row << " (" << row.screen << ") not drawn: "
                                               << name.toStdString();
                if (!picture.isNull()) {
                    EXPECT_FALSE(Blank(picture)) << "row " << row.row << " blank: " << name.toStdString();
                }
            }
        }
    }
}

}  // namespace
