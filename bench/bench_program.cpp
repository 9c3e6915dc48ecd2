// The program ivra as a user starts it, against bare Qt peers measured in the same run under one private
// Xvfb (96 DPI):
//   start: from exec to the main window mapped ("Ivra Display"), against a bare QApplication +
//          QQmlApplicationEngine window with the same QML imports (goal <= 1.5x);
//   second start: from exec of a second ivra to its end (the single-instance decision and hand-over),
//          against a bare process that makes one QLocalSocket round trip to a local server;
//   idle: the CPU of the running program with its window hidden over the idle period (goal < 0.5 % of one
//          core), signed out and signed in to the test account service (on loopback, its device web socket
//          open), and its resident memory against the bare window's (goal <= 2x).
//   bench_program [--rounds N] [--idle-seconds S]     (defaults 5 and 60)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef IVRA_BENCH_SIGNED_IN
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "tests/peers/account_service/TestAccountService.h"
#endif

#include <X11/Xlib.h>  // after Qt: its macros clash with Qt's names

namespace {

using Clock = std::chrono::steady_clock;

const char kBareQml[] = R"(import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
Window {
    width: 940; height: 610; visible: true; title: "Bare Window"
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

// Child modes of this program.
int BareWindow(int argc, char** argv, const char* qmlPath) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QQmlApplicationEngine engine;
    engine.load(QUrl::fromLocalFile(QString::fromLocal8Bit(qmlPath)));
    signal(SIGTERM, [](int) { _exit(0); });
    return app.exec();
}
int BareServer(int argc, char** argv, const char* path) {
    QCoreApplication app(argc, argv);
    QLocalServer::removeServer(QString::fromLocal8Bit(path));
    QLocalServer server;
    if (!server.listen(QString::fromLocal8Bit(path))) return 1;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QLocalSocket::readyRead, [s] {
            s->write(s->readAll());
            s->flush();
        });
        QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    signal(SIGTERM, [](int) { _exit(0); });
    return app.exec();
}
int BareClient(int argc, char** argv, const char* path) {
    QCoreApplication app(argc, argv);
    QLocalSocket s;
    s.connectToServer(QString::fromLocal8Bit(path));
    if (!s.waitForConnected(1000)) return 1;
    s.write("ping", 4);
    s.flush();
    while (s.bytesAvailable() < 4 && s.waitForReadyRead(1000)) {
    }
    return s.readAll() == "ping" ? 0 : 1;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int* stdoutFd = nullptr) {
    int out[2] = {-1, -1};
    if (stdoutFd && pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(stdoutFd ? out[1] : devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (stdoutFd) {
        close(out[1]);
        *stdoutFd = out[0];
    }
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool WindowMapped(Display* d, const std::string& title) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    bool found = false;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return false;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            found = title == name;
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Milliseconds from the start until the window is mapped; -1 after 20 s.
double TimeToWindow(Display* d, const std::string& title, Clock::time_point start) {
    while (Clock::now() - start < std::chrono::seconds(20)) {
        if (WindowMapped(d, title)) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        usleep(2000);
    }
    return -1;
}

double CpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string Folder(const char* name) {
    std::string t = std::string("/tmp/ivra-bench-") + name + "-XXXXXX";
    if (!mkdtemp(t.data())) return {};
    chmod(t.c_str(), 0700);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--bare-window") == 0) return BareWindow(argc, argv, argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "--bare-server") == 0) return BareServer(argc, argv, argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "--bare-client") == 0) return BareClient(argc, argv, argv[2]);
    int rounds = 5;
    int idleSeconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::string self = "/proc/self/exe";
    char selfPath[4096] = {};
    if (readlink(self.c_str(), selfPath, sizeof(selfPath) - 1) <= 0) return 1;

    // The private X server.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t xvfb = fork();
    if (xvfb == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-dpi", "96", "-nolisten",
               "tcp", "-noreset", nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
        std::fprintf(stderr, "bench_program: Xvfb did not start\n");
        return 1;
    }
    const std::string display = ":" + number;
    Display* d = nullptr;
    for (int i = 0; i < 100 && !d; ++i) {
        d = XOpenDisplay(display.c_str());
        if (!d) usleep(20000);
    }
    if (!d) return 1;
    // Windows come and go between the calls that look at them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

    const std::string temp = Folder("tmp");
    const std::string qml = temp + "/bare.qml";
    std::ofstream(qml) << kBareQml;
    std::vector<std::string> common = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                       "LIBGL_ALWAYS_SOFTWARE=1", "TMPDIR=" + temp + "/"};

    // One user's folders for every round, as for a user who starts the program again; a first start (it
    // makes the machine's identity and settings) runs before, unmeasured.
    const std::string root = Folder("root"), run = Folder("run"), data = Folder("data"), config = Folder("config");
    std::filesystem::create_directories(root + "/AppData/Roaming/ivra");
    std::ofstream(root + "/AppData/Roaming/ivra/ivra.ini") << "[General]\nOkayToSendAnalytics=0\n";  // asked before
    std::vector<std::string> env = common;
    env.insert(env.end(), {"IVRA_ROOT=" + root, "IVRA_RUNTIME_DIR=" + run, "XDG_RUNTIME_DIR=" + run,
                           "XDG_DATA_HOME=" + data, "XDG_CONFIG_HOME=" + config});
    {
        const pid_t first = Spawn({IVRA_PROGRAM_PATH, "/SHOW"}, env);
        TimeToWindow(d, "Ivra Display", Clock::now());
        Stop(first);
    }
    std::vector<double> ivraStart, bareStart, secondStart, bareRoundTrip;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        const pid_t program = Spawn({IVRA_PROGRAM_PATH, "/SHOW"}, env);
        ivraStart.push_back(TimeToWindow(d, "Ivra Display", t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        t0 = Clock::now();
        const pid_t second = Spawn({IVRA_PROGRAM_PATH}, env);
        const int secondExit = WaitExit(second);
        secondStart.push_back(secondExit == 0 ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1);
        Stop(program);

        t0 = Clock::now();
        const pid_t bare = Spawn({selfPath, "--bare-window", qml}, common);
        bareStart.push_back(TimeToWindow(d, "Bare Window", t0));
        Stop(bare);

        int out = -1;
        const std::string socket = run + "/bare.socket";
        const pid_t server = Spawn({selfPath, "--bare-server", socket}, common, &out);
        char line[16] = {};
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 5000) > 0 && read(out, line, sizeof(line) - 1) > 0) {
            t0 = Clock::now();
            const pid_t client = Spawn({selfPath, "--bare-client", socket}, common);
            const int clientExit = WaitExit(client);
            bareRoundTrip.push_back(clientExit == 0 ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1);
        }
        close(out);
        Stop(server);
    }

    // Idle: both started, given 5 s to settle, then measured side by side.
    const pid_t program = Spawn({IVRA_PROGRAM_PATH, "/SHOW_MINIMIZED"}, env);
    const pid_t bare = Spawn({selfPath, "--bare-window", qml}, common);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu0 = CpuSeconds(program), bareCpu0 = CpuSeconds(bare);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu = (CpuSeconds(program) - cpu0) / idleSeconds * 100.0;
    const double bareCpu = (CpuSeconds(bare) - bareCpu0) / idleSeconds * 100.0;
    const long rss = RssKiB(program), bareRss = RssKiB(bare);
    Stop(program);
    Stop(bare);

    // Idle signed in: another user's folders with a stored sign-in to the test account service; measured
    // once the program has published this PC over its device web socket.
    double signedInCpu = -1;
    std::string signedInNote = "not measured (built without the test account service)";
    std::string cmd = "rm -rf '" + root + "' '" + run + "' '" + data + "' '" + config + "' '" + temp + "'";
#ifdef IVRA_BENCH_SIGNED_IN
    {
        const std::string account = Folder("account");
        const std::string aRoot = account + "/root", aRun = account + "/run", aTmp = account + "/tmp";
        for (const std::string& f : {aRoot, aRun, aTmp, account + "/data", account + "/config"}) mkdir(f.c_str(), 0700);
        cmd += " '" + account + "'";
        const std::string email = "bench-idle@example.com", password = "Bench-Idle-Pa55word";
        std::string cert, key;
        IvraTestPeer::TestAccountService service;
        service.SetAccount(email, HashAccountPassword(password));
        if (!IvraTestPeer::MakeSelfSignedCertificate(account, &cert, &key) || !service.Start(cert, key)) {
            signedInNote = "not measured (the test account service did not start)";
        } else {
            setenv("IVRA_ROOT", aRoot.c_str(), 1);
            {
                IvraSettingsStore s;
                s.setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", 0);
                s.setValue(IvraSettingsStore::MainStore, "ignoreAMDSMissing", true);
                s.setValue(IvraSettingsStore::MainStore, "ServicesBaseURL", QString::fromStdString(service.BaseUrl()));
                s.setValue(IvraSettingsStore::MainStore, "ServicesCAFile", QString::fromStdString(cert));
                s.setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString::fromStdString(email));
                s.setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString::fromStdString(ProtectString(password)));
            }
            unsetenv("IVRA_ROOT");
            std::vector<std::string> signedInEnv = common;
            signedInEnv.insert(signedInEnv.end(), {"IVRA_ROOT=" + aRoot, "IVRA_RUNTIME_DIR=" + aRun, "XDG_RUNTIME_DIR=" + aRun,
                                                   "TMPDIR=" + aTmp + "/", "XDG_DATA_HOME=" + account + "/data",
                                                   "XDG_CONFIG_HOME=" + account + "/config"});
            const pid_t signedIn = Spawn({IVRA_PROGRAM_PATH, "/SHOW_MINIMIZED"}, signedInEnv);
            bool published = false;
            for (auto t0 = Clock::now(); !published && Clock::now() - t0 < std::chrono::seconds(60);) {
                published = ReadFile(aTmp + "/ivra.log").find("Pushing Publish Data to Web Socket") != std::string::npos &&
                            service.OpenSockets() > 0;
                if (!published) usleep(50000);
            }
            if (!published) {
                signedInNote = "not measured (the program did not sign in within 60 s)";
            } else {
                std::this_thread::sleep_for(std::chrono::seconds(5));
                const double c0 = CpuSeconds(signedIn);
                std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
                signedInCpu = (CpuSeconds(signedIn) - c0) / idleSeconds * 100.0;
                signedInNote = service.OpenSockets() > 0 ? "" : " (the device web socket closed meanwhile)";
            }
            Stop(signedIn);
            service.Stop();
        }
    }
#endif
    if (system(cmd.c_str()) != 0) return 1;
    XCloseDisplay(d);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);

    const double a = Median(ivraStart), b = Median(bareStart), s = Median(secondStart), q = Median(bareRoundTrip);
    std::printf("start to the main window (median of %d): ivra %.0f ms, bare Qt Quick window %.0f ms, ratio %.2fx (goal <= 1.5x)\n",
                rounds, a, b, b > 0 ? a / b : -1);
    std::printf("second start's decision: ivra %.0f ms, bare QLocalSocket round trip (a process of its own) %.0f ms, ratio %.2fx\n",
                s, q, q > 0 ? s / q : -1);
    std::printf("idle over %d s, window hidden, signed out: ivra %.3f %% of one core (goal < 0.5 %%), bare window %.3f %%\n",
                idleSeconds, cpu, bareCpu);
    if (signedInCpu >= 0)
        std::printf("idle over %d s, window hidden, signed in: ivra %.3f %% of one core (goal < 0.5 %%)%s\n", idleSeconds,
                    signedInCpu, signedInNote.c_str());
    else
        std::printf("idle, window hidden, signed in: %s\n", signedInNote.c_str());
    std::printf("resident memory: ivra %ld KiB, bare window %ld KiB, ratio %.2fx (goal <= 2x)\n", rss, bareRss,
                bareRss > 0 ? double(rss) / double(bareRss) : -1);
    return 0;
}
