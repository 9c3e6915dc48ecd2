// The connect-with-code controller's session-thread calls (decisions, the host's answer) racing the
// interface's changes of the codes and its answers on the GUI thread (built under ThreadSanitizer).
#include "IvraDisplayQt/account/IvraConnectWithCode.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/web/IvraWebManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

TEST(CwcControllerRace, SessionThreadDecisionsRaceTheInterfacesCodeChanges) {
    char tmpl[] = "/tmp/ivra-cwc-race-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("IVRA_ROOT", dir.c_str(), 1);
    {
        IvraSettingsStore settings;
        // A service that is not there: each enable at the service fails at once.
        IvraWebManager web(false, 2);
        web.SetServicesBaseOverride(L"https://127.0.0.1:1");
        // Each reading of the clock is an hour on: no lock-out outlasts the next request.
        std::atomic<int64_t> clock{0};
        IvraConnectWithCode cwc(web, settings, *UiSignals::instance(), nullptr,
                                [&] { return clock += IvraCwcAccessTable::kHourMs; });
        std::atomic<bool> stop{false};
        std::atomic<int> emptyAccepted{0};
        std::vector<std::thread> sessions;
        for (int t = 0; t < 3; ++t)
            sessions.emplace_back([&, t] {
                for (int i = 0; !stop.load(); ++i) {
                    bool accepted = false, attended = false;
                    cwc.checkConnectWithCodeAccess(i % 2 ? "code-A1" : "code-B2-long", QString("peer-%1").arg(t), "10.0.0.1",
                                                   accepted, attended, false, QString("conn-%1-%2").arg(t).arg(i));
                    cwc.checkConnectWithCodeAccess("", "peer-empty", "10.0.0.2", accepted, attended, false, "conn-x");
                    if (accepted) ++emptyAccepted;
                    cwc.sendConnectWithCodeResponse(i % 3, attended, i % 2 == 0);
                    (void)cwc.pendingDetails();
                }
            });
        for (int i = 0; i < 200; ++i) {
            cwc.handleEnableAttendedAccess(i % 3 != 0, i % 2 ? "code-A1" : "", "");
            cwc.handleEnableUnAttendedAccess(i % 5 != 0, i % 4 ? "code-B2-long" : "", "");
            UiSignals::ConnectWithCodeDetails details;
            details.control = i % 2;
            cwc.handleConnectWithCodeResponse(UiSignals::ConnectWithCodeSuccess, details, QString("conn-0-%1").arg(i));
            cwc.handleCancelConnectWithCode("", "", "", QString("conn-1-%1").arg(i));
        }
        stop = true;
        for (auto& s : sessions) s.join();
        EXPECT_EQ(emptyAccepted.load(), 0);
    }
    unsetenv("IVRA_ROOT");
    std::filesystem::remove_all(dir);
}
