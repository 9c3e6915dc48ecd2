// Start-up of the interface: from before the QML engine is made to uiHasStarted (main.qml loaded), and to
// the main window's first frame, against a bare Qt Quick Controls 2 window with the same imports, each
// measured in fresh processes (the interface's engine lives for the process) under one private Xvfb.
//   bench_ui_startup [rounds]          prints the medians and the ratios (goal <= 1.5x, under 2 s)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Subsystems/IvraUI/IvraQmlUi.h"
#include "Subsystems/IvraUI/UiSignals.h"

namespace {

const char kBareQml[] = R"(import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
Window {
    objectName: "mainWindow"
    width: 940; height: 610; visible: true; title: "bare"
    Rectangle {
        anchors.fill: parent; color: "#f1f2f4"
        Column {
            x: 10; y: 10; spacing: 5
            Repeater { model: 6; Button { width: 230; height: 45; text: "Page " + index; checkable: true } }
        }
        Text { x: 260; y: 20; text: "My Devices"; font.pixelSize: 24; font.bold: true }
    }
}
)";

// Runs in a child: prints "ready_ms=R frame_ms=F".
int Child(int argc, char** argv, bool ui) {
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    double readyMs = -1, frameMs = -1;
    QQuickWindow* window = nullptr;
    QTemporaryDir dir;
    if (ui) {
        QObject::connect(UiSignals::instance(), &UiSignals::uiHasStarted, [&] { readyMs = clock.nsecsElapsed() / 1e6; });
        auto* qmlUi = new IvraQmlUi(&app, true);
        qmlUi->loadMainQmlFile();
        if (!qmlUi->engine()->rootObjects().isEmpty())
            window = qmlUi->engine()->rootObjects().first()->findChild<QQuickWindow*>("mainWindow");
    } else {
        const QString path = dir.filePath("bare.qml");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(kBareQml);
        f.close();
        auto* engine = new QQmlApplicationEngine();
        engine->load(QUrl::fromLocalFile(path));
        readyMs = clock.nsecsElapsed() / 1e6;
        if (!engine->rootObjects().isEmpty()) window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    }
    if (!window) return 1;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] {
        if (frameMs < 0) {
            frameMs = clock.nsecsElapsed() / 1e6;
            QTimer::singleShot(0, &app, &QCoreApplication::quit);
        }
    });
    QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    app.exec();
    std::printf("ready_ms=%.1f frame_ms=%.1f\n", readyMs, frameMs);
    return frameMs < 0 ? 1 : 0;
}

pid_t StartXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const std::string fd = std::to_string(fds[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-dpi", "96", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return -1;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") return Child(argc, argv, std::string(argv[2]) == "ui");
    const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
    const pid_t xvfb = StartXvfb();
    if (xvfb < 0) {
        std::fprintf(stderr, "bench_ui_startup: Xvfb did not start\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    QTemporaryDir state;
    setenv("IVRA_ROOT", state.filePath("root").toLocal8Bit().constData(), 1);
    setenv("XDG_RUNTIME_DIR", state.path().toLocal8Bit().constData(), 1);
    std::vector<double> uiReady, uiFrame, bareReady, bareFrame;
    for (int r = 0; r < rounds; ++r) {
        for (const char* kind : {"bare", "ui"}) {
            QProcess child;
            child.start(QString::fromLocal8Bit(argv[0]), {"--child", kind});
            child.waitForFinished(60000);
            double ready = 0, frame = 0;
            if (child.exitCode() != 0 ||
                std::sscanf(child.readAllStandardOutput().constData(), "ready_ms=%lf frame_ms=%lf", &ready, &frame) != 2) {
                std::fprintf(stderr, "bench_ui_startup: the %s child failed\n", kind);
                continue;
            }
            (std::string(kind) == "ui" ? uiReady : bareReady).push_back(ready);
            (std::string(kind) == "ui" ? uiFrame : bareFrame).push_back(frame);
        }
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    if (uiFrame.empty() || bareFrame.empty()) return 1;
    const double ur = Median(uiReady), uf = Median(uiFrame), br = Median(bareReady), bf = Median(bareFrame);
    std::printf("interface: uiHasStarted %.0f ms, first frame %.0f ms (median of %zu)\n", ur, uf, uiFrame.size());
    std::printf("bare Controls 2 window: loaded %.0f ms, first frame %.0f ms\n", br, bf);
    std::printf("ratio uiHasStarted / loaded: %.2fx\n", ur / br);
    std::printf("ratio first frame: %.2fx (goal <= 1.5x, under 2000 ms: %s)\n", uf / bf, uf < 2000 ? "yes" : "no");
    return 0;
}
