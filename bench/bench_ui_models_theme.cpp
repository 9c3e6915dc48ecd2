// Two interface hot paths against a plain peer measured in the same run:
//  - DeviceModel::updateDevices with 50 unchanged devices (goal < 50 us, no model signals) against a plain
//    loop that compares the same 50 records field by field;
//  - IvraTheme::ApplyThemeVariables on the program's full widget style sheet (goal < 5 ms) against one
//    QString::replace pass of a single variable over the same sheet.
// Prints the medians and the ratios.
//   bench_ui_models_theme [rounds]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Subsystems/IvraUI/DeviceModel.h"
#include "Subsystems/IvraUI/IvraTheme.h"

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QList<UiSignals::DeviceDetails> Devices() {
    QList<UiSignals::DeviceDetails> list;
    for (int i = 0; i < 50; ++i) {
        UiSignals::DeviceDetails d;
        d.name = QStringLiteral("Device %1").arg(i);
        d.nickname = i % 3 ? QString() : QStringLiteral("Nick %1").arg(i);
        d.deviceType = i % 2 ? QStringLiteral("Windows 11") : QStringLiteral("iPad");
        d.os = QStringLiteral("OS %1").arg(i);
        d.uuid = QStringLiteral("uuid-%1-7f1c0a52").arg(i);
        d.ipAddress = QStringLiteral("192.0.2.%1").arg(i);
        d.imageIndex = i % 8;
        d.color = QStringLiteral("#6bb1e3");
        list.append(d);
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 2001;

    // Devices ------------------------------------------------------------------------------------------
    const QList<UiSignals::DeviceDetails> devices = Devices();
    DeviceModel model;
    QStringList names;
    model.updateDevices(devices, names);
    int signalsSeen = 0;
    const auto count = [&signalsSeen] { ++signalsSeen; };
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, count);
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, count);
    QObject::connect(&model, &QAbstractItemModel::dataChanged, count);
    std::vector<Device*> peerRows;
    for (int row = 0; row < model.rowCount(); ++row) peerRows.push_back(model.deviceForUuid(devices[row].uuid));
    std::vector<double> update, loop;
    volatile int sink = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        model.updateDevices(devices, names);
        update.push_back(clock.nsecsElapsed() / 1e3);
        clock.restart();
        int differing = 0;
        for (int i = 0; i < devices.size(); ++i) differing += DeviceModel::deviceDiffers(peerRows[i], devices[i]);
        sink = sink + differing;
        loop.push_back(clock.nsecsElapsed() / 1e3);
    }
    const double u = Median(update), l = Median(loop);
    std::printf("updateDevices, 50 unchanged devices: %.2f us (goal < 50 us), model signals: %d (goal 0)\n", u,
                signalsSeen);
    std::printf("plain comparison loop over the same list: %.2f us; ratio %.2fx\n", l, u / std::max(l, 0.001));

    // Theme --------------------------------------------------------------------------------------------
    QFile file(QStringLiteral(":/qss/ivra.qss"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no style sheet in the resources\n");
        return 1;
    }
    const QString sheet = QString::fromLatin1(file.readAll());
    IvraTheme::InitializeThemeVariables(false, true);
    const int themeRounds = std::max(5, rounds / 10);
    std::vector<double> apply, single;
    for (int r = 0; r < themeRounds; ++r) {
        QString s = sheet;
        QElapsedTimer clock;
        clock.start();
        IvraTheme::ApplyThemeVariables(s);
        apply.push_back(clock.nsecsElapsed() / 1e6);
        QString t = sheet;
        clock.restart();
        t.replace(QStringLiteral("[text color]"), QStringLiteral("#404d61"));
        single.push_back(clock.nsecsElapsed() / 1e6);
        sink = sink + s.size() + t.size();
    }
    const double a = Median(apply), p = Median(single);
    std::printf("ApplyThemeVariables on the full sheet (%d chars, %d variables): %.3f ms (goal < 5 ms)\n",
                int(sheet.size()), int(IvraTheme::variables.size()), a);
    std::printf("one QString::replace pass over the same sheet: %.3f ms; ratio %.1fx\n", p, a / std::max(p, 1e-6));
    return signalsSeen == 0 && u < 50.0 && a < 5.0 ? 0 : 1;
}
