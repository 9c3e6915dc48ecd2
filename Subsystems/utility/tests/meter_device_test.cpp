#include "Subsystems/utility/Ivra_ConnectionMeter.h"
#include "Subsystems/utility/Ivra_DeviceHelpers.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using Ivra::Utility::Ivra_ConnectionMeter;

namespace {

TEST(ConnectionMeter, StartZeroesAndRecordsTimes) {
    Ivra_ConnectionMeter meter;
    meter.AddBytesSent(10);
    meter.AddRoundTripSample(40);
    const int64_t before = GetMonotonicTimeMs();
    meter.Start();
    EXPECT_EQ(meter.GetBytesSent(), 0u);
    EXPECT_EQ(meter.GetBytesReceived(), 0u);
    EXPECT_EQ(meter.GetSendCount(), 0u);
    EXPECT_EQ(meter.GetReceiveCount(), 0u);
    EXPECT_EQ(meter.GetRoundTripDelay(), 0);
    EXPECT_EQ(meter.GetStandardDeviation(), 0.0);
    EXPECT_GE(meter.GetStartTimeMs(), before);
    EXPECT_GT(meter.GetStartTimeSeconds(), 1700000000);
    EXPECT_EQ(meter.GetStopTimeMs(), 0);
    meter.Stop();
    EXPECT_GE(meter.GetStopTimeMs(), meter.GetStartTimeMs());
    EXPECT_GE(meter.GetStopTimeSeconds(), meter.GetStartTimeSeconds());
}

TEST(ConnectionMeter, DeviationIsRealForEverySampleSet) {
    struct Case {
        std::vector<int32_t> samples;
        double deviation;
    } cases[] = {
        {{}, 0.0},
        {{10, 20, 30}, 8.16496580927726},
        {{0, 0, 0}, 0.0},                       // no positive sum of squares
        {{7, 7, 7, 7, 7, 7, 7}, 0.0},
        {{1000000007, 1000000007, 1000000007}, 0.0},  // rounding would give a negative variance
        {{-5, 5}, 5.0},
    };
    for (const Case& c : cases) {
        Ivra_ConnectionMeter meter;
        meter.Start();
        for (int32_t s : c.samples) meter.AddRoundTripSample(s);
        const double d = meter.GetStandardDeviation();
        EXPECT_FALSE(std::isnan(d));
        EXPECT_NEAR(d, c.deviation, 1e-6);
        if (!c.samples.empty()) {
            EXPECT_EQ(meter.GetRoundTripDelay(), c.samples.back());
        }
    }
}

TEST(ConnectionMeter, ConcurrentCountsAddUp) {
    Ivra_ConnectionMeter meter;
    meter.Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&meter] {
            for (int i = 0; i < 10000; ++i) {
                meter.AddSendCount(1);
                meter.AddBytesSent(3);
                meter.AddReceiveCount(1);
                meter.AddBytesReceived(5);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(meter.GetSendCount(), 40000u);
    EXPECT_EQ(meter.GetBytesSent(), 120000u);
    EXPECT_EQ(meter.GetReceiveCount(), 40000u);
    EXPECT_EQ(meter.GetBytesReceived(), 200000u);
}

TEST(DeviceHelpers, RoundingAndModelCodes) {
    EXPECT_EQ(RoundUpToEven(1079), 1080);
    EXPECT_EQ(RoundUpToEven(1080), 1080);
    EXPECT_EQ(RoundUpToEven(0), 0);
    EXPECT_EQ(RoundUpToMultiple(1079, 16), 1088);
    EXPECT_EQ(RoundUpToMultiple(1088, 16), 1088);
    EXPECT_EQ(RoundUpToMultiple(7, 0), 7);

    struct Case {
        int code;
        bool in31To34, in33To34, in23To26, not3_4_11_12, outside;
    } cases[] = {
        {31, true, false, false, true, true},   {2079, true, false, false, true, true},
        {35, false, false, false, true, true},  {2083, false, false, false, true, true},
        {33, true, true, false, true, true},    {34, true, true, false, true, true},
        {23, false, false, true, true, false},  {2074, false, false, true, true, false},
        {3, false, false, false, false, true},  {2060, false, false, false, false, true},
        {5, false, false, false, true, false},  {20, false, false, false, true, false},
        {2048, false, false, false, true, true},  // exactly the flag is not stripped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsDeviceModelCode31To34(c.code), c.in31To34) << c.code;
        EXPECT_EQ(IsDeviceModelCode33To34(c.code), c.in33To34) << c.code;
        EXPECT_EQ(IsDeviceModelCode23To26(c.code), c.in23To26) << c.code;
        EXPECT_EQ(IsDeviceModelCodeNot3_4_11_12(c.code), c.not3_4_11_12) << c.code;
        EXPECT_EQ(IsDeviceModelCodeOutsideGroups(c.code), c.outside) << c.code;
    }
    EXPECT_TRUE(IsDeviceModelCode3_4_11_12OrListedProduct(0, 4096 + 11));  // flag removed twice
    EXPECT_TRUE(IsDeviceModelCode3_4_11_12OrListedProduct(0x12A9, 40));
    EXPECT_FALSE(IsDeviceModelCode3_4_11_12OrListedProduct(0x12A7, 40));
}

TEST(DeviceHelpers, AppleDevicesCountedFromTheUsbTree) {
    char tmpl[] = "/tmp/ivra-usb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tree = tmpl;
    auto device = [&tree](const char* name, const char* vendor, const char* product) {
        std::filesystem::create_directories(tree + "/" + name);
        std::ofstream(tree + "/" + name + "/idVendor") << vendor << "\n";
        std::ofstream(tree + "/" + name + "/idProduct") << product << "\n";
    };
    device("1-1", "05ac", "12a8");
    device("1-2", "05AC", "12ab");
    device("1-3", "046d", "c52b");
    std::filesystem::create_directories(tree + "/1-1:1.0");  // an interface, not a device
    EXPECT_EQ(numberOfAppleDevicePluggedIn(tree), 2u);
    EXPECT_EQ(numberOfAppleDevicePluggedIn(tree + "/absent"), 0u);
    std::filesystem::remove_all(tree);
}

TEST(DeviceHelpers, GetTimeMsNeverGoesBack) {
    uint64_t last = GetTimeMs();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = GetTimeMs();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
