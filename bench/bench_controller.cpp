// The controller's hot paths against their plain peers, measured in the same run:
//   relay      events per second from an engine thread to the GUI thread, against QMetaObject::invokeMethod
//              with a queued functor on the same loop (goal: ratio >= 0.7)
//   settings   one settings change with the store's write and sync, against QSettings setValue + sync of one
//              key in the same folder (goal: time ratio <= 2)
//   viewer     1920x1080 frames presented through the viewer glue (painting mode, with a cursor) to a viewer
//              that draws them, against one QImage copy plus QPainter::drawImage (goal: ratio >= 0.8)
#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraControllerSettings.h"
#include "IvraDisplayQt/app/controller/IvraEventRelay.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"
#include "IvraDisplayQt/app/controller/tests/controller_doubles.h"

#include <QPainter>
#include <QSettings>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace IvraController;
using namespace ControllerTest;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Events per second: a worker posts n events, the GUI thread runs them.
template <class Post>
double Rate(int n, Post post) {
    int done = 0;
    const auto t0 = Clock::now();
    std::thread worker([&] {
        for (int i = 0; i < n; ++i) post([&done] { ++done; });
    });
    while (done < n) QCoreApplication::processEvents(QEventLoop::AllEvents);
    worker.join();
    return n / Seconds(t0, Clock::now());
}

double Best(int rounds, const std::function<double()>& f) {
    double best = 0;
    for (int i = 0; i < rounds; ++i) best = std::max(best, f());
    return best;
}

}  // namespace

int main() {
    App();
    UiSignals& ui = *UiSignals::instance();

    // Relay.
    const int kEvents = 200000;
    EventRelay relay;
    QObject receiver;
    const double relayRate = Best(5, [&] { return Rate(kEvents, [&](std::function<void()> f) { relay.post(std::move(f)); }); });
    const double invokeRate = Best(5, [&] {
        return Rate(kEvents, [&](std::function<void()> f) { QMetaObject::invokeMethod(&receiver, std::move(f), Qt::QueuedConnection); });
    });
    std::printf("relay      %.0f events/s, QMetaObject::invokeMethod queued %.0f events/s, ratio %.2f (goal >= 0.7)\n",
                relayRate, invokeRate, relayRate / invokeRate);

    // Settings.
    FreshStore fresh;
    RecordingEngine engine;
    SharedState state;
    RecordingServices services;
    ControllerSettings settings(ui, *fresh.store, engine, state, services);
    const int kChanges = 50;
    QSettings raw(QFileInfo(fresh.iniPath()).absolutePath() + QStringLiteral("/raw.ini"), QSettings::IniFormat);
    double change = 1e9, rawChange = 1e9;
    // Alternating rounds, best of each: the file system's load moves both alike.
    for (int round = 0; round < 8; ++round) {
        auto t0 = Clock::now();
        for (int i = 0; i < kChanges; ++i) settings.handleSettingChange(UiSignals::SettingNotificationWhenConnected, i % 2 == 0);
        change = std::min(change, Seconds(t0, Clock::now()) / kChanges);
        t0 = Clock::now();
        for (int i = 0; i < kChanges; ++i) {
            raw.setValue(QStringLiteral("IvraShowConnectionNotifications"), i % 2 == 0);
            raw.sync();
        }
        rawChange = std::min(rawChange, Seconds(t0, Clock::now()) / kChanges);
    }
    std::printf("settings   one change %.1f us, QSettings setValue+sync %.1f us, ratio %.2f (goal <= 2)\n", change * 1e6,
                rawChange * 1e6, change / rawChange);

    // Viewer glue.
    RecordingMessages messages;
    ConnectedControls controls(ui, *fresh.store, engine, state);
    ViewerGlue glue(ui, *fresh.store, engine, state, controls, messages);
    RecordingViewer viewer;
    viewer.paint = true;
    state.viewerDrawsCursor = false;
    glue.setViewer(&viewer, QStringLiteral("b"));
    QImage frame(1920, 1080, QImage::Format_RGB32);
    frame.fill(Qt::darkBlue);
    QImage cursor(32, 32, QImage::Format_ARGB32);
    cursor.fill(Qt::white);
    glue.presentFrame(frame);
    glue.setCursorImage(cursor, 0, 0, 1920, 1080);
    glue.setCursorPosition(0.5f, 0.5f, false);
    const int kFrames = 200;
    QImage canvas(1920, 1080, QImage::Format_RGB32);
    // Alternating rounds, best of each: the machine's load moves both alike.
    auto measure = [&](const char* mode) {
        double glueRate = 0, baseRate = 0;
        for (int round = 0; round < 6; ++round) {
            auto a = Clock::now();
            for (int i = 0; i < kFrames; ++i) glue.presentFrame(frame);
            glueRate = std::max(glueRate, kFrames / Seconds(a, Clock::now()));
            a = Clock::now();
            for (int i = 0; i < kFrames; ++i) {
                QImage copy = frame.copy();
                QPainter p(&canvas);
                p.drawImage(0, 0, copy);
            }
            baseRate = std::max(baseRate, kFrames / Seconds(a, Clock::now()));
        }
        std::printf("viewer     %s: %.0f frames/s through the glue, copy+drawImage %.0f frames/s, ratio %.2f (goal >= 0.8)\n",
                    mode, glueRate, baseRate, glueRate / baseRate);
    };
    measure("painting mode");
    // The viewer draws the cursor itself (every connection this program starts): no copy in the glue.
    state.viewerDrawsCursor = true;
    measure("viewer-drawn cursor");
    glue.setViewer(nullptr, QString());
    return 0;
}
