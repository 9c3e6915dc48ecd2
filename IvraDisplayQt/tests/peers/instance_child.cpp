// A program that runs the single-instance guard alone: "first", "handed-over" or "not-reached" on standard
// output, then (first instance) one line per event: "show" and "auth <text>". It ends at the end of its
// standard input or on SIGTERM; a line "u" on its input stands for the interface's start.
//   ivra-instance-child [ARGUMENT]
#include "IvraDisplayQt/app/SingleApplication.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    SingleApplication guard(args, QStringLiteral("ivra"));
    const SingleApplication::Decision d = guard.decide();
    if (d == SingleApplication::Decision::HandedOver) {
        std::printf("handed-over\n");
        return 0;
    }
    if (d == SingleApplication::Decision::NotReached) {
        std::printf("not-reached\n");
        return 0;
    }
    QCoreApplication app(argc, argv);
    if (!guard.listen()) return 3;
    std::signal(SIGTERM, [](int) { _exit(0); });
    QObject::connect(&guard, &SingleApplication::showSettingsWindow, [] {
        std::printf("show\n");
        std::fflush(stdout);
    });
    QObject::connect(&guard, &SingleApplication::authAnswerForwarded, [](const QString& text) {
        std::printf("auth %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    QSocketNotifier input(0, QSocketNotifier::Read);
    // A line "u" on standard input stands for the interface's start.
    QObject::connect(&input, &QSocketNotifier::activated, [&app, &guard] {
        char buffer[64];
        const ssize_t n = read(0, buffer, sizeof(buffer));
        if (n <= 0) app.quit();
        else if (buffer[0] == 'u') guard.handleUiStarted();
    });
    std::printf("first\n");
    std::fflush(stdout);
    return app.exec();
}
