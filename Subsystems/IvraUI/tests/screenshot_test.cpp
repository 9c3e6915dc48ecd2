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

TEST_P(Screenshot, MatchesTheStoredPicture) {
    const Row row = GetParam();
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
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
    tool.start(IVRA_UI_PREVIEW, {"--screen", row.screen, "--theme", row.theme, "--out", out.path(), "--private-display"});
    ASSERT_TRUE(tool.waitForFinished(90000));
    ASSERT_EQ(tool.exitCode(), 0);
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

}  // namespace
