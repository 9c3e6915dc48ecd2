// ivra-ui-preview: pictures of the interface's screens and dialogs, from the real QML and bridge, with the
// state pushed through the signal hub as the controller pushes it.
//
//   ivra-ui-preview --all --theme light|dark [--scale F] --out DIR    every screen, each in its own process,
//                                                                      under a private Xvfb
//   ivra-ui-preview --screen NAME --theme light|dark [--scale F] --out DIR [--private-display]
//   ivra-ui-preview --list
//   ivra-ui-preview --help
//
// Pictures are DIR/<screen>-<theme>.png; main-window screens are 940x610 at scale 1, twice that at 2.
// With --check, the scene of each picture is also looked over (ItemTreeCheck.h): its faults are printed and
// written to DIR/<screen>-<theme>.faults (empty when there are none), and the tool ends with 3 if any.
// With --walk (one screen), Tab is then pressed on the X server until the focus comes round again, and
// the focus mark looked for after each press: the steps go to DIR/<screen>-<theme>.walk, one a line
// ("<control>" or "<control>: <fault>"), and the tool ends with 3 on a step without its mark.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QQuickWindow>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Subsystems/IvraUI/IvraQmlUi.h"
#include "Subsystems/IvraUI/preview/ItemTreeCheck.h"
#include "Subsystems/IvraUI/preview/KeyboardWalk.h"
#include "Subsystems/IvraUI/preview/PreviewScreens.h"

namespace {

struct Options {
    bool all = false;
    bool privateDisplay = false;
    bool list = false;
    bool help = false;
    bool check = false;
    bool walk = false;
    std::string screen;
    std::string theme = "light";
    double scale = 1.0;
    std::string out = ".";
};

const char kUsage[] =
    "usage: ivra-ui-preview --all --theme light|dark [--scale F] [--check] --out DIR\n"
    "       ivra-ui-preview --screen NAME --theme light|dark [--scale F] [--check] --out DIR [--private-display]\n"
    "       ivra-ui-preview --list\n"
    "       ivra-ui-preview --help\n"
    "Draws the interface's screens (see --list) into DIR/<screen>-<theme>.png at display scale F (1 to 4).\n"
    "  --all              every screen, each in its own process, under a private Xvfb\n"
    "  --private-display  one screen under a private Xvfb instead of DISPLAY\n"
    "  --check            also look the scene over: truncated or cut text, overlapping items, contrast,\n"
    "                     focus without a mark, items outside the window; faults go to\n"
    "                     DIR/<screen>-<theme>.faults and the tool ends with 3\n"
    "  --walk             (with --screen) press Tab round the window and look for the focus mark after\n"
    "                     each press; the steps go to DIR/<screen>-<theme>.walk, the tool ends with 3 on\n"
    "                     a step without its mark\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == "--all") {
            o.all = true;
        } else if (a == "--private-display") {
            o.privateDisplay = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--walk") {
            o.walk = true;
        } else if (a == "--screen") {
            if (!value(o.screen)) return false;
        } else if (a == "--theme") {
            if (!value(o.theme) || (o.theme != "light" && o.theme != "dark")) return false;
        } else if (a == "--scale") {
            std::string s;
            if (!value(s)) return false;
            char* end = nullptr;
            o.scale = std::strtod(s.c_str(), &end);
            if (!end || *end || !(o.scale >= 1.0 && o.scale <= 4.0)) return false;
        } else if (a == "--out") {
            if (!value(o.out)) return false;
        } else {
            return false;
        }
    }
    return o.help || o.list || o.all || !o.screen.empty();
}

int RunAll(const Options& o, const char* self) {
    const pid_t xvfb = Ivra::UI::Preview::StartPrivateXvfb(o.scale);
    if (xvfb < 0) {
        std::fprintf(stderr, "ivra-ui-preview: Xvfb did not start\n");
        return 1;
    }
    int failures = 0, faulty = 0;
    for (const Ivra::UI::Preview::Screen& screen : Ivra::UI::Preview::Screens()) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList arguments{QStringLiteral("--screen"), screen.name, QStringLiteral("--theme"),
                              QString::fromStdString(o.theme), QStringLiteral("--scale"), QString::number(o.scale),
                              QStringLiteral("--out"), QString::fromStdString(o.out)};
        if (o.check) arguments << QStringLiteral("--check");
        child.start(QString::fromLocal8Bit(self), arguments);
        const bool ended = child.waitForFinished(60000) && child.exitStatus() == QProcess::NormalExit;
        if (ended && child.exitCode() == 3) {
            ++faulty;
        } else if (!ended || child.exitCode() != 0) {
            std::fprintf(stderr, "ivra-ui-preview: %s failed\n", qPrintable(screen.name));
            ++failures;
        }
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return failures ? 1 : faulty ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) return Usage();
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.list) {
        for (const auto& screen : Ivra::UI::Preview::Screens())
            std::printf("%-24s %s\n", qPrintable(screen.name), qPrintable(screen.description));
        return 0;
    }
    if (o.all) {
        QCoreApplication app(argc, argv);
        return RunAll(o, argv[0]);
    }
    const Ivra::UI::Preview::Screen* screen = Ivra::UI::Preview::FindScreen(QString::fromStdString(o.screen));
    if (!screen) {
        std::fprintf(stderr, "ivra-ui-preview: no screen named %s (see --list)\n", o.screen.c_str());
        return 2;
    }
    pid_t xvfb = -1;
    if (o.privateDisplay && (xvfb = Ivra::UI::Preview::StartPrivateXvfb(o.scale)) < 0) {
        std::fprintf(stderr, "ivra-ui-preview: Xvfb did not start\n");
        return 1;
    }
    // The display scale is the screen's DPI over 96, as on a monitor of that density.
    setenv("QT_FONT_DPI", std::to_string(int(std::lround(96 * o.scale))).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QStringList faults;
    std::vector<Ivra::UI::Preview::WalkStep> steps;
    const QImage picture = Ivra::UI::Preview::Render(
        *screen, QString::fromStdString(o.theme), [&](QQuickWindow* window, const QImage& taken) {
            if (o.check && window) faults = Ivra::UI::Preview::CheckItemTree(window, taken, o.scale);
            if (o.walk && window) steps = Ivra::UI::Preview::WalkWithTab(window, o.scale, 80);
        });
    if (picture.isNull()) {
        std::fprintf(stderr, "ivra-ui-preview: %s gave no picture\n", o.screen.c_str());
        return 1;
    }
    if (screen->mainWindowSize) {
        const QSize expected(int(std::lround(940 * o.scale)), int(std::lround(610 * o.scale)));
        // Sizes of fractional scales are rounded either way.
        if (std::abs(picture.width() - expected.width()) > 1 || std::abs(picture.height() - expected.height()) > 1) {
            std::fprintf(stderr, "ivra-ui-preview: %s is %dx%d, not %dx%d\n", o.screen.c_str(), picture.width(),
                         picture.height(), expected.width(), expected.height());
            return 1;
        }
    }
    QDir().mkpath(QString::fromStdString(o.out));
    const QString path = QDir(QString::fromStdString(o.out))
                             .filePath(screen->name + QLatin1Char('-') + QString::fromStdString(o.theme) + ".png");
    if (!picture.save(path)) {
        std::fprintf(stderr, "ivra-ui-preview: cannot write %s\n", qPrintable(path));
        return 1;
    }
    std::printf("wrote %s (%dx%d)\n", qPrintable(path), picture.width(), picture.height());
    if (o.check) {
        QFile list(path.left(path.size() - 4) + QStringLiteral(".faults"));
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "ivra-ui-preview: cannot write %s\n", qPrintable(list.fileName()));
            return 1;
        }
        for (const QString& fault : faults) {
            std::printf("fault: %s-%s at scale %g: %s\n", o.screen.c_str(), o.theme.c_str(), o.scale,
                        qPrintable(fault));
            list.write(fault.toUtf8() + '\n');
        }
        list.close();
    }
    bool walkFailed = false;
    if (o.walk) {
        QFile list(path.left(path.size() - 4) + QStringLiteral(".walk"));
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "ivra-ui-preview: cannot write %s\n", qPrintable(list.fileName()));
            return 1;
        }
        walkFailed = steps.empty();
        for (const auto& step : steps) {
            const QString line = step.faults.isEmpty() ? step.focused : step.focused + ": " + step.faults.join("; ");
            walkFailed = walkFailed || !step.faults.isEmpty();
            std::printf("walk: %s\n", qPrintable(line));
            list.write(line.toUtf8() + '\n');
        }
    }
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    // The picture is written. Pages the scene still compiles in the engine's loader thread would race the
    // program's static clean-up, so the process ends here without it.
    std::fflush(nullptr);
    std::_Exit((o.check && !faults.isEmpty()) || walkFailed ? 3 : 0);
}
