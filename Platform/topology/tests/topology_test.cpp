#include "Platform/topology/topology.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Platform::topology;

TEST(Topology, ClassifiesCrtcLayouts) {
    struct Case {
        const char* name;
        std::vector<Crtc> crtcs;
        int expected;
    } cases[] = {
        {"one output", {{0, 0, 1920, 1080, 1}}, kTopologyInternal},
        {"none active", {}, kTopologyInternal},
        {"side by side", {{0, 0, 1920, 1080, 1}, {1920, 0, 1280, 720, 1}}, kTopologyExtend},
        {"one crtc, two outputs", {{0, 0, 1920, 1080, 2}}, kTopologyClone},
        {"two crtcs, same rectangle", {{0, 0, 1920, 1080, 1}, {0, 0, 1920, 1080, 1}}, kTopologyClone},
        {"same origin, other size", {{0, 0, 1920, 1080, 1}, {0, 0, 1280, 720, 1}}, kTopologyExtend},
        {"disabled twin ignored", {{0, 0, 1920, 1080, 1}, {0, 0, 1920, 1080, 0}}, kTopologyInternal},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyTopology(c.crtcs), c.expected) << c.name;
}

TEST(Topology, TheTestScreenIsNotCloned) {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (start Xvfb and set DISPLAY)";
    int topology = 0;
    ASSERT_EQ(QueryTopology(&topology), kSuccess);
    EXPECT_NE(topology, kTopologyClone);
}

TEST(Topology, ExtendPlanGivesEveryOutputItsOwnArea) {
    struct Case {
        const char* name;
        std::vector<Crtc> crtcs;
        std::vector<Crtc> expected;
    } cases[] = {
        {"already extended stays", {{0, 0, 1920, 1080, 1}, {1920, 0, 1280, 720, 1}},
         {{0, 0, 1920, 1080, 1}, {1920, 0, 1280, 720, 1}}},
        {"one crtc, two outputs", {{0, 0, 1920, 1080, 2}}, {{0, 0, 1920, 1080, 1}, {1920, 0, 1920, 1080, 1}}},
        {"two crtcs, same rectangle, beside a third",
         {{0, 0, 1920, 1080, 1}, {0, 0, 1920, 1080, 1}, {1920, 0, 800, 600, 1}},
         {{0, 0, 1920, 1080, 1}, {2720, 0, 1920, 1080, 1}, {1920, 0, 800, 600, 1}}},
        {"inactive crtcs left out", {{0, 0, 1920, 1080, 1}, {0, 0, 1920, 1080, 0}}, {{0, 0, 1920, 1080, 1}}},
        {"three outputs on one crtc", {{100, 50, 640, 480, 3}},
         {{100, 50, 640, 480, 1}, {740, 0, 640, 480, 1}, {1380, 0, 640, 480, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Crtc> plan = PlanExtend(c.crtcs);
        ASSERT_EQ(plan.size(), c.expected.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].x, c.expected[i].x) << i;
            EXPECT_EQ(plan[i].y, c.expected[i].y) << i;
            EXPECT_EQ(plan[i].width, c.expected[i].width) << i;
            EXPECT_EQ(plan[i].height, c.expected[i].height) << i;
            EXPECT_EQ(plan[i].outputs, 1) << i;
        }
        EXPECT_NE(ClassifyTopology(plan), kTopologyClone);
    }
}

TEST(Topology, ExtendingAScreenThatIsNotClonedLeavesItAsItIs) {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (start Xvfb and set DISPLAY)";
    int before = 0, after = 0;
    ASSERT_EQ(QueryTopology(&before), kSuccess);
    ASSERT_EQ(SetExtendTopology(), kSuccess);
    ASSERT_EQ(QueryTopology(&after), kSuccess);
    EXPECT_EQ(after, before);
}
