// The main window's screens, drawn by the screenshot tool from the real QML and bridge, against the stored
// pictures, within a tolerance (font rendering and anti-aliasing may differ by a little). The stored
// pictures are at half size; tests/reference/update.sh makes them anew when the design changes.
#include <gtest/gtest.h>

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

// The screens a reviewer goes through: one picture (or more) per screen of the interface, each screen in
// each theme, none of them blank.
const char* const kInventory[] = {
    "tray-menu", "main-signed-out", "main-devices", "main-devices-focus", "main-profile-menu", "main-alerts",
    "main-remote-devices", "main-settings", "main-connected", "main-add-device", "main-add-device-mac",
    "main-add-device-ios", "main-add-device-chromebook", "dialog-access-code", "dialog-access-code-weak",
    "dialog-same-code", "dialog-same-code-startup", "dialog-prevent-sleep", "dialog-cwc-request",
    "dialog-cwc-file-transfer", "main-settings-service", "main-settings-end", "main-android-installer",
    "signin-verification", "signin-server-chooser", "dialog-sign-out", "dialog-amds", "dialog-photoshop-fix",
    "dialog-gpu-driver", "dialog-generic-message", "dialog-protected-content", "dialog-network",
    "devices-empty", "devices-mixed", "devices-wireless-off", "devices-long-name", "devices-notification",
    "connections-mirror-statistics", "floating-connection-window",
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

TEST(ScreenInventory, EveryScreenIsDrawnInBothThemes) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    for (const char* theme : {"light", "dark"}) {
        ASSERT_EQ(RunTool(out, {"--all", "--theme", theme, "--out", out.path()}, 600000), 0) << theme;
        for (const char* screen : kInventory) {
            const QString name = QString("%1-%2.png").arg(screen, theme);
            const QImage picture(out.filePath(name));
            EXPECT_FALSE(picture.isNull()) << "not drawn: " << name.toStdString();
            if (!picture.isNull()) {
                EXPECT_FALSE(Blank(picture)) << "blank: " << name.toStdString();
            }
        }
    }
}

}  // namespace
