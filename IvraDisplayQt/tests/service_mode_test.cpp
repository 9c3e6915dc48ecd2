#include "IvraDisplayQt/IvraServiceMode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace IvraMain;

namespace {

// The service manager and the policy as a table row sets them; the calls are recorded.
class TablePorts final : public ServiceModePorts {
public:
    bool system = false, asService = false;
    uint32_t type = 3;
    bool setWorks = true, startWorks = true, stopWorks = true;
    std::vector<std::string> calls;
    bool runningAsSystem() override { return system; }
    bool runAsServicePolicy() override { return asService; }
    uint32_t startupType() override { return type; }
    bool setStartupType(uint32_t t) override {
        calls.push_back("set " + std::to_string(t));
        if (setWorks) type = t;
        return setWorks;
    }
    bool startService() override {
        calls.push_back("start");
        return startWorks;
    }
    bool stopService() override {
        calls.push_back("stop");
        return stopWorks;
    }
    bool restartAsConsoleUser() override {
        calls.push_back("restart");
        return true;
    }
};

TEST(ServiceMode, TheFourWayTableAndItsFailures) {
    struct Case {
        const char* name;
        bool system, asService;
        uint32_t type;
        bool setWorks, startWorks, stopWorks;
        bool exits;
        std::vector<std::string> calls;
        uint32_t typeAfter;
    } cases[] = {
        {"system and service", true, true, 2, true, true, true, false, {}, 2},
        {"user, no service", false, false, 3, true, true, true, false, {}, 3},
        {"user, no service, type corrected", false, false, 2, true, true, true, false, {"set 3"}, 3},
        {"user, service: the service takes over", false, true, 3, true, true, true, true, {"set 2", "start"}, 2},
        {"user, service start fails: type restored", false, true, 3, true, false, true, false,
         {"set 2", "start", "set 3"}, 3},
        {"system, no service: restarts as the user", true, false, 3, true, true, true, true, {"stop", "restart"}, 3},
        {"system, no service, stop fails", true, false, 2, true, true, false, false, {"set 3", "stop", "set 2"}, 2},
        {"service not installed", false, true, 0, true, true, true, false, {}, 0},
        {"type cannot be set", false, true, 3, false, true, true, false, {"set 2"}, 3},
    };
    for (const Case& c : cases) {
        TablePorts p;
        p.system = c.system;
        p.asService = c.asService;
        p.type = c.type;
        p.setWorks = c.setWorks;
        p.startWorks = c.startWorks;
        p.stopWorks = c.stopWorks;
        EXPECT_EQ(CheckServiceMode(p), c.exits) << c.name;
        EXPECT_EQ(p.calls, c.calls) << c.name;
        EXPECT_EQ(p.type, c.typeAfter) << c.name;
    }
}

}  // namespace
