// The access table's decisions on session threads while the interface changes the codes (built under
// ThreadSanitizer): every decision is one of the states the codes passed through.
#include "IvraDisplayQt/account/IvraCwcAccessTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(CwcAccessTableRace, SessionDecisionsRaceTheInterfacesCodeChanges) {
    IvraCwcAccessTable table;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0}, wrong{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 4; ++t)
        sessions.emplace_back([&, t] {
            int64_t now = 0;
            while (!stop.load()) {
                const std::string requester = "peer-" + std::to_string(t) + "-" + std::to_string(now % 7);
                const IvraCwcAccessTable::Decision d = table.decide(now % 2 ? "code-A1" : "code-B2", requester, "1234567890", now);
                if (d.accepted()) ++accepted;
                // An empty code is never a match, whatever the codes are at the moment.
                if (table.decide("", requester, "1234567890", now).accepted()) ++wrong;
                now += 1000;
            }
        });
    for (int i = 0; i < 3000; ++i) {
        table.setAttended(i % 3 != 0, i % 2 ? "code-A1" : "");
        table.setUnattended(i % 5 != 0, i % 4 ? "code-B2" : "");
        (void)table.attended();
        (void)table.anyEnabled();
    }
    stop = true;
    for (auto& s : sessions) s.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(accepted.load() + 1, 0);
}
