#include "Subsystems/IvraUI/tests/ui_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <string>
#include <vector>

namespace Ivra::UI::Test {

namespace {

pid_t g_xvfb = -1;
pid_t g_tray = -1;
QMutex g_messagesLock;
QStringList g_messages;

void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

void Handler(QtMsgType, const QMessageLogContext&, const QString& message) {
    QMutexLocker lock(&g_messagesLock);
    g_messages.append(message);
}

}  // namespace

bool StartPrivateXvfb(const QStringList& extraArguments) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                     "-noreset", "+extension", "RANDR", "-dpi", "96"};
    for (const QString& a : extraArguments) args.push_back(a.toStdString());
    g_xvfb = fork();
    if (g_xvfb == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (g_xvfb < 0) {
        close(fds[0]);
        return false;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
        Stop(g_xvfb);
        return false;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

void StopPrivateXvfb() {
    Stop(g_tray);
    Stop(g_xvfb);
}

bool HaveDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform && std::string(platform) == "xcb";
}

bool StartTrayHost() {
    if (!HaveDisplay()) return false;
    if (g_tray > 0) return true;
    g_tray = fork();
    if (g_tray == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--width", "10", "--height", "32",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    return g_tray > 0;
}

void UseFreshRoots() {
    static QTemporaryDir* dir = new QTemporaryDir();
    QDir(dir->path()).mkpath(QStringLiteral("root"));
    QDir(dir->path()).mkpath(QStringLiteral("run"));
    ::setenv("IVRA_ROOT", QDir(dir->path()).filePath(QStringLiteral("root")).toLocal8Bit().constData(), 1);
    const QString run = QDir(dir->path()).filePath(QStringLiteral("run"));
    QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::setenv("IVRA_RUNTIME_DIR", run.toLocal8Bit().constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.toLocal8Bit().constData(), 1);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

void CaptureMessages() { qInstallMessageHandler(&Handler); }

QStringList TakeMessages() {
    QMutexLocker lock(&g_messagesLock);
    QStringList out;
    out.swap(g_messages);
    return out;
}

}  // namespace Ivra::UI::Test
