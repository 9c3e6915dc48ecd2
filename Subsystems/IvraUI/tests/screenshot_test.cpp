// The main window's screens, drawn by the screenshot tool from the real QML and bridge, against the stored
// pictures, within a tolerance (font rendering and anti-aliasing may differ by a little). The stored
// pictures are at half size; tests/reference/update.sh makes them anew when the design changes.
#include <gtest/gtest.h>

#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

namespace {

struct Row {
    const char* screen;
    const char* theme;
};

class Screenshot : public ::testing::TestWithParam<Row> {};

QImage Half(const QImage& image) {
    return image.convertToFormat(QImage::Format_RGB32)
        .scaled(image.width() / 2, image.height() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Runs the screenshot tool with its own roots and runtime folder under out; returns its exit code.
int RunTool(const QTemporaryDir& out, const QStringList& arguments, int timeoutMs) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("IVRA_ROOT", out.filePath("root"));
    env.insert("IVRA_RUNTIME_DIR", out.filePath("run"));
    env.insert("XDG_RUNTIME_DIR", out.filePath("run"));
    env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
    QDir(out.path()).mkpath("root");
    QDir(out.path()).mkpath("run");
    QFile::setPermissions(out.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    tool.setProcessEnvironment(env);
    tool.start(IVRA_UI_PREVIEW, arguments);
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished();
        return -1;
    }
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

TEST_P(Screenshot, MatchesTheStoredPicture) {
    const Row row = GetParam();
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    ASSERT_EQ(RunTool(out, {"--screen", row.screen, "--theme", row.theme, "--out", out.path(), "--private-display"},
                      90000),
              0);
    const QString name = QString("%1-%2.png").arg(row.screen, row.theme);
    const QImage taken(out.filePath(name));
    ASSERT_FALSE(taken.isNull());
    ASSERT_EQ(taken.size(), QSize(940, 610));
    const QImage half = Half(taken);
    const QString referencePath = QDir(IVRA_UI_REFERENCE_DIR).filePath(name);
    if (std::getenv("IVRA_UPDATE_UI_REFERENCES")) {
        ASSERT_TRUE(half.save(referencePath));
        GTEST_SKIP() << "wrote " << referencePath.toStdString();
    }
    const QImage reference = QImage(referencePath).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(reference.isNull()) << "no stored picture " << referencePath.toStdString();
    ASSERT_EQ(reference.size(), half.size());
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
    const double share = double(differing) / (half.width() * half.height());
    if (share > 0.01) half.save(QDir(QDir::tempPath()).filePath("ui-screenshot-" + name));
    EXPECT_LE(share, 0.01) << differing << " pixels differ; the picture taken is in " << QDir::tempPath().toStdString();
}

INSTANTIATE_TEST_SUITE_P(MainWindow, Screenshot,
                         ::testing::Values(Row{"main-signed-out", "light"}, Row{"main-signed-out", "dark"},
                                           Row{"main-devices", "light"}, Row{"main-devices", "dark"},
                                           Row{"main-connected", "light"}, Row{"main-connected", "dark"}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string n = std::string(info.param.screen) + "_" + info.param.theme;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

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
