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
