// The display controller without a display server: resolution choices and the stored choice, the
// encoder quality map, start without a driver, a stopping session, and the extend rule.
#include <gtest/gtest.h>

#include "Subsystems/IvraVideo/IvraDisplayController.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/recording_doubles.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/recording_services.h"

using vm_test::FakeSession;

namespace {

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");  // these tests never reach a display server
        services = std::make_shared<vm_test::RecordingServices>();
    }
    vm_test::TempRoots roots;
    std::shared_ptr<vm_test::RecordingServices> services;
};

std::vector<std::wstring> W(std::initializer_list<const wchar_t*> list) {
    std::vector<std::wstring> out;
    for (const wchar_t* s : list) out.emplace_back(s);
    return out;
}

}  // namespace

TEST_F(Controller, ResolutionChoicesForAKnownNativeSize) {
    struct Case {
        int32_t w, h;
        std::vector<std::wstring> labels;
        std::string key;
    };
    const Case cases[] = {
        {2560, 1600,
         W({L"1280 x 800", L"1440 x 900", L"1680 x 1050", L"1708 x 1068", L"1920 x 1200", L"2134 x 1334", L"2560 x 1600"}),
         "ResolutionIndex_1280_1440_1680_1708_1920_2134_2560"},
        {2388, 1668,
         W({L"720 x 480*", L"1194 x 834", L"1592 x 1112", L"1920 x 1280*", L"1990 x 1390", L"2160 x 1440*",
            L"2256 x 1504*", L"2388 x 1668"}),
         "ResolutionIndex_720_1194_1592_1920_1990_2160_2256_2388"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        IvraDisplayController controller(FakeSession(), *services);
        controller.setNativeResolution(c.w, c.h, 2.0);
        std::string key;
        EXPECT_EQ(controller.getResolutionOptions(&key), c.labels);
        EXPECT_EQ(key, c.key);
        // No stored choice: the native size, and its position is stored under the key.
        int32_t w = 0, h = 0;
        controller.getStoredResolution(&w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(services->settings[c.key], static_cast<int32_t>(c.labels.size()) - 1);
        // A chosen index picks that label's size; one past the end the largest, and that index is stored.
        controller.setStoredResolutionIndex(1);
        controller.getStoredResolution(&w, &h);
        EXPECT_EQ(std::to_wstring(w) + L" x " + std::to_wstring(h), c.labels[1].substr(0, c.labels[1].find(L'*')));
        services->settings[c.key] = 99;
        controller.getStoredResolution(&w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(services->settings[c.key], static_cast<int32_t>(c.labels.size()) - 1);
        int32_t mw = 0, mh = 0;
        controller.getMaxResolution(&mw, &mh);
        EXPECT_EQ(mw, c.w);
        EXPECT_EQ(mh, c.h);
    }
}

TEST_F(Controller, FallbackListsByDeviceModelCode) {
    struct Case {
        int32_t code;
        std::vector<std::wstring> labels;
        int32_t maxW, maxH;
    };
    const Case cases[] = {
        {2081, W({L"1194 x 834*", L"1592 x 1112*", L"1804 x 1260*", L"2388 x 1668*"}), 2388, 1668},
        {3, W({L"1024 x 768*", L"1366 x 1074*", L"1536 x 1152*", L"2048 x 1536*"}), 2048, 1536},
        {24, W({L"1080 x 608*", L"1136 x 640*", L"1334 x 750*", L"1600 x 900*", L"1920 x 1080*"}), 1920, 1080},
        {8, W({L"1366 x 1024*", L"2049 x 1536*", L"2732 x 2048*"}), 2732, 2048},
        {40, W({L"1366 x 1024*", L"2049 x 1536*", L"2732 x 2048*"}), 2732, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        services->modelCode = c.code;
        IvraDisplayController controller(FakeSession(), *services);
        EXPECT_EQ(controller.getResolutionOptions(nullptr), c.labels);
        int32_t w = 0, h = 0;
        controller.getStoredResolution(&w, &h);
        EXPECT_EQ(w, c.maxW);  // nothing stored: the last entry
        EXPECT_EQ(h, c.maxH);
        controller.getMaxResolution(&w, &h);
        EXPECT_EQ(w, c.maxW);
    }
}

TEST_F(Controller, UnknownDeviceHasNoFallbackList) {
    services->modelCode = -1;
    IvraDisplayController controller(FakeSession(), *services);
    EXPECT_TRUE(controller.fallbackList().empty());
    int32_t w = 0, h = 0;
    controller.getStoredResolution(&w, &h);
    EXPECT_EQ(w, 1366);
    EXPECT_EQ(h, 1024);
    controller.getMaxResolution(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST_F(Controller, NativeSizeChangesRebuildOnlyWhenTheyDiffer) {
    IvraDisplayController controller(FakeSession(), *services);
    controller.setNativeResolution(2560, 1600, 2.0);
    const auto first = controller.getResolutionOptions(nullptr);
    controller.setNativeResolution(2560, 1600, 2.0005);  // within 0.001: nothing happens
    EXPECT_EQ(controller.getResolutionOptions(nullptr), first);
    controller.setNativeResolution(2388, 1668, 2.0);
    EXPECT_NE(controller.getResolutionOptions(nullptr), first);
}

TEST_F(Controller, WithoutASessionThereAreNoChoices) {
    IvraDisplayController controller(nullptr, *services);
    EXPECT_TRUE(controller.getResolutionOptions(nullptr).empty());
    int32_t w = 5, h = 6;
    controller.getStoredResolution(&w, &h);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 6);
}

TEST_F(Controller, QualityIndexToEncoderQuality) {
    const std::pair<int32_t, uint32_t> table[] = {{0, 67}, {1, 33}, {2, 100}, {3, 0}, {-1, 0}};
    for (const auto& [index, quality] : table) EXPECT_EQ(IvraQualityToEncoderQuality(index), quality) << index;
}

TEST_F(Controller, StartWithoutADriverShowsTheNoticeAndStartsNothing) {
    IvraDisplayController controller(FakeSession(), *services);
    EXPECT_FALSE(controller.startDisplay(false));
    EXPECT_EQ(services->notFoundDialogs.load(), 1);
    EXPECT_EQ(services->driverStatus, std::vector<bool>{false});
    EXPECT_FALSE(controller.isDisplayStarted());
    EXPECT_FALSE(controller.imageSource().HasInterface());
}

TEST_F(Controller, StoppingSessionDoesNotStart) {
    services->stopping = true;
    IvraDisplayController controller(FakeSession(), *services);
    EXPECT_FALSE(controller.startDisplay(false));
    EXPECT_TRUE(services->driverStatus.empty());
}

TEST_F(Controller, ExtendOnlyWithExactlyOneVirtualMonitor) {
    IvraDisplayController a(FakeSession(), *services), b(FakeSession(), *services);
    a.imageSource().EnsureInterface();
    b.imageSource().EnsureInterface();
    const int before = services->adjustingTriggers.load();
    a.forceExtend();  // two monitors: nothing
    EXPECT_EQ(services->adjustingTriggers.load(), before);
    b.imageSource().Shutdown();
    a.forceExtend();
    EXPECT_GT(services->adjustingTriggers.load(), before);
}

TEST_F(Controller, DestructionRecordsTheFirstSuccessfulConnectionAndTellsTheInterface) {
    { IvraDisplayController controller(FakeSession(), *services); }
    EXPECT_EQ(services->settings["IvraSuccessfulConnect"], 1);
    EXPECT_EQ(services->disconnects.load(), 1);
}
