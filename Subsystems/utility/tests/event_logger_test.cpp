#include "Subsystems/utility/Ivra_WindowsEventLogger.h"

#include "Platform/eventlog/tests/eventlog_test_access.h"

#include <gtest/gtest.h>

#include <vector>

using Ivra::Logger::Ivra_WindowsEventLogger;

TEST(WindowsEventLogger, KindsMapToIdentifiersAndTypes) {
    Ivra_WindowsEventLogger logger;
    struct Case {
        int kind;
        uint32_t id;
        uint16_t type;
    } cases[] = {{0, 0xC0020001u, 1}, {1, 0x80020002u, 2}, {2, 0x40020003u, 4},
                 {3, 0x80020004u, 2}, {4, 0x40020005u, 4}, {99, 0x40020003u, 4}, {-1, 0x40020003u, 4}};
    for (const Case& c : cases) {
        uint32_t id = 0;
        uint16_t type = 0;
        EXPECT_EQ(logger.GetEventIdAndType(c.kind, &id, &type), c.type) << c.kind;
        EXPECT_EQ(id, c.id) << c.kind;
        EXPECT_EQ(type, c.type) << c.kind;
    }
}

TEST(WindowsEventLogger, WritesOnlyOnceOpened) {
    std::vector<Platform::eventlog::Event> events;
    Platform::eventlog::EventLogTestAccess::SetSink([&](const Platform::eventlog::Event& e) { events.push_back(e); });
    Ivra_WindowsEventLogger logger;
    EXPECT_FALSE(logger.WriteEvent(4, L"before open"));
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(logger.Open());
    EXPECT_TRUE(logger.WriteEvent(4, L"192.168.1.20 connected"));
    EXPECT_TRUE(logger.WriteEvent(3, L"10.0.0.9 refused \u00e9"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, "IvraDisplay");
    EXPECT_EQ(events[0].identifier, 0x40020005u);
    EXPECT_EQ(events[0].type, Platform::eventlog::kTypeInformation);
    EXPECT_EQ(events[0].category, 0);
    EXPECT_EQ(events[0].text, "192.168.1.20 connected");
    EXPECT_EQ(events[1].identifier, 0x80020004u);
    EXPECT_EQ(events[1].text, "10.0.0.9 refused \xc3\xa9");
    Platform::eventlog::EventLogTestAccess::SetSink(nullptr);
}
