// The table's smaller requests: the folder of files sent by code is echoed and kept, a device's
// auto-connect turned off forgets the device, the stylus fix echoes its result.
#include "IvraDisplayQt/app/controller/IvraTableRequests.h"
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Subsystems/utility/KnownDeviceList.h"
#include "controller_doubles.h"


#include <gtest/gtest.h>

using namespace IvraController;
using namespace ControllerTest;

TEST(TableRequests, TheFolderIsEchoedAndKeptAutoconnectOffForgetsTheDeviceAndTheStylusFixEchoes) {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingServices services;
    IvraEngine engine(IvraEngineOptions{}, IvraEnginePorts{});
    TableRequests requests(ui, *fresh.store, engine, services);
    std::vector<QString> folders;
    std::vector<std::pair<int, bool>> echoed;
    QObject receiver;
    QObject::connect(&ui, &UiSignals::toUI_setFileTransferCwCFolder, &receiver, [&](QString f) { folders.push_back(f); });
    QObject::connect(&ui, &UiSignals::toUI_changeSettingsCheckbox, &receiver,
                     [&](UiSignals::SettingsNames n, bool on) { echoed.emplace_back(int(n), on); });

    emit ui.setFileTransferCwCfolder(QStringLiteral("/home/u/Received"));
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0], QStringLiteral("/home/u/Received"));
    EXPECT_EQ(fresh.store->value(IvraSettingsStore::MainStore, QStringLiteral("IvraCwcAttendedAccessRootFolder")).toString(),
              QStringLiteral("/home/u/Received"));

    {
        KnownDeviceList known;
        known.addDevice(QStringLiteral("tab-1"), QStringLiteral("a"), QStringLiteral("b"));
    }
    emit ui.setAutoconnect(QStringLiteral("tab-1"), true);
    EXPECT_EQ(KnownDeviceList().entries().size(), 1u) << "turning auto-connect on forgot the device";
    emit ui.setAutoconnect(QStringLiteral("tab-1"), false);
    EXPECT_TRUE(KnownDeviceList().entries().empty()) << "auto-connect off kept the device";

    emit ui.applyAdobeAutofix(true);
    ASSERT_FALSE(echoed.empty());
    EXPECT_EQ(echoed.back(), std::make_pair(int(UiSignals::SettingAutoPhotoshopFix), true));
}
