// 1,000 statistics notifications of a running connection emitted from a worker thread and handled by the
// bridge on the GUI thread (the connection's statistics item and its model row updated), against the same
// emissions into an empty slot on the GUI thread. Prints the medians and the ratio (goal <= 1.5x).
//   bench_ui_statistics [rounds]
#include <QApplication>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/UiSignals.h"

namespace {

constexpr int kNotifications = 1000;

class Counter : public QObject {
public:
    int count = 0;
    void onStatistics(UiSignals::ConnectionStatistics, QString) { ++count; }
};

// Emits from a worker and times until the counter (connected last) saw every one on the GUI thread:
// end to end (the GUI thread handles them while the worker emits), or the GUI thread's handling alone (the
// worker has emitted all before the GUI thread starts).
double Run(Counter& counter, bool endToEnd) {
    counter.count = 0;
    QElapsedTimer clock;
    clock.start();
    QThread* worker = QThread::create([] {
        UiSignals::ConnectionStatistics stats;
        stats.connectionType = UiSignals::SenderTypeExtend;
        stats.encoder = "x264";
        stats.encryptionType = "AES256";
        for (int i = 0; i < kNotifications; ++i) {
            stats.currentLatency = QString::number(10 + i % 40) + " ms";
            stats.encodeTime = QString::number(3 + i % 5) + " ms";
            emit UiSignals::instance()->toUI_updateConnectionStatistics(stats, "h1");
        }
    });
    worker->start();
    if (!endToEnd) {
        worker->wait();
        clock.restart();
    }
    while (counter.count < kNotifications) QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double ms = clock.nsecsElapsed() / 1e6;
    worker->wait();
    delete worker;
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QQmlEngine engine;
    UISignalsBridge bridge(nullptr, 0);
    bridge.initializeQmlContext(&engine);
    UiSignals::ConnectionProperties connection;
    connection.name = "Kitchen iPad";
    connection.isHost = true;
    connection.isExtended = true;
    emit UiSignals::instance()->toUI_connectionStarted(connection, "h1");

    Counter counter;
    const auto bridgeSlot = &UISignalsBridge::handle_toUI_updateConnectionStatistics;
    const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 21;
    for (const bool endToEnd : {true, false}) {
    std::vector<double> withBridge, emptySlot;
    for (int r = 0; r < rounds; ++r) {
        // The bridge handles the notifications; the counter, connected after it, tells when all arrived.
        QObject::connect(UiSignals::instance(), &UiSignals::toUI_updateConnectionStatistics, &counter,
                         &Counter::onStatistics);
        withBridge.push_back(Run(counter, endToEnd));
        QObject::disconnect(UiSignals::instance(), &UiSignals::toUI_updateConnectionStatistics, &counter, nullptr);
        // The same emissions into the empty slot alone.
        QObject::disconnect(UiSignals::instance(), &UiSignals::toUI_updateConnectionStatistics, &bridge, bridgeSlot);
        QObject::connect(UiSignals::instance(), &UiSignals::toUI_updateConnectionStatistics, &counter,
                         &Counter::onStatistics);
        emptySlot.push_back(Run(counter, endToEnd));
        QObject::disconnect(UiSignals::instance(), &UiSignals::toUI_updateConnectionStatistics, &counter, nullptr);
        QObject::connect(UiSignals::instance(), &UiSignals::toUI_updateConnectionStatistics, &bridge, bridgeSlot);
    }
    const double b = Median(withBridge), e = Median(emptySlot);
    std::printf("%s: 1000 statistics notifications from a worker: bridge %.2f ms, empty slot %.2f ms (median of %d)\n",
                endToEnd ? "end to end" : "GUI thread's handling alone", b, e, rounds);
    std::printf("  ratio: %.2fx%s\n", b / e, endToEnd ? " (goal <= 1.5x)" : "");
    }
    return 0;
}
