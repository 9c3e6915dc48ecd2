// The encoder side of the mf layer: attribute stores, enumeration filters and the timer queue.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/mf/mf_encode.h"
#include "Platform/mf/tests/mf_encode_test_access.h"

namespace mf = Platform::mf;

namespace {

TEST(MfEncodeLayer, AttributesKeepTypesAndStringsNeedRoomForTheirZero) {
    mf::Attributes a;
    EXPECT_EQ(a.SetUINT32("k", 7), mf::S_OK);
    uint32_t v = 0;
    EXPECT_EQ(a.GetUINT32("k", &v), mf::S_OK);
    EXPECT_EQ(v, 7u);
    uint64_t w = 0;
    EXPECT_LT(a.GetUINT64("k", &w), 0);  // another type
    EXPECT_EQ(a.GetUINT32("missing", &v), mf::MF_E_ATTRIBUTENOTFOUND);
    a.SetString("s", L"VEN_10DE");
    uint32_t len = 0;
    ASSERT_EQ(a.GetStringLength("s", &len), mf::S_OK);
    EXPECT_EQ(len, 8u);
    wchar_t small[8];
    EXPECT_EQ(a.GetString("s", small, 8, &len), mf::MF_E_BUFFERTOOSMALL);
    wchar_t buf[9];
    ASSERT_EQ(a.GetString("s", buf, 9, &len), mf::S_OK);
    EXPECT_EQ(std::wstring(buf), L"VEN_10DE");
    mf::MFSetAttributeSize(a, "size", 1920, 1080);
    uint32_t x = 0, y = 0;
    ASSERT_EQ(mf::MFGetAttributeSize(a, "size", &x, &y), mf::S_OK);
    EXPECT_EQ(x, 1920u);
    EXPECT_EQ(y, 1080u);
}

TEST(MfEncodeLayer, EnumerationSeparatesHardwareAndSoftwareAndFiltersByAdapter) {
    mf::EncoderTransformScript hw;
    hw.hardware = true;
    hw.adapterLuid = Platform::gfx::Luid{0x77u, 0};
    mf::EncodeTestAccess::SetRealEncoderTransformsHidden(false);
    mf::EncodeTestAccess::SetExtraEncoderTransforms({hw});
    const mf::RegisterTypeInfo in{mf::names::MFMediaType_Video, mf::names::MFVideoFormat_NV12};
    const mf::RegisterTypeInfo out{mf::names::MFMediaType_Video, mf::names::MFVideoFormat_H264};
    std::vector<mf::EncoderActivatePtr> found;
    ASSERT_EQ(mf::MFTEnumEx(mf::names::MFT_CATEGORY_VIDEO_ENCODER, 0x40, &in, &out, &found), mf::S_OK);
    ASSERT_EQ(found.size(), 1u);  // the software transform over libx264
    ASSERT_EQ(mf::MFTEnumEx(mf::names::MFT_CATEGORY_VIDEO_ENCODER, 0x44, &in, &out, &found), mf::S_OK);
    EXPECT_EQ(found.size(), 1u + mf::FindVaapiH264EncodeNodes().size());
    const mf::RegisterTypeInfo hevc{mf::names::MFMediaType_Video, mf::names::MFVideoFormat_HEVC};
    ASSERT_EQ(mf::MFTEnumEx(mf::names::MFT_CATEGORY_VIDEO_ENCODER, 0x40, &in, &hevc, &found), mf::S_OK);
    EXPECT_TRUE(found.empty());

    const void* module = mf::GetLoadedModule(L"MFPlat.dll");
    ASSERT_NE(module, nullptr);
    mf::MFTEnum2Function enum2 = mf::GetMFTEnum2Export(module, "MFTEnum2");
    ASSERT_NE(enum2, nullptr);
    for (uint32_t low : {0x77u, 0x78u}) {
        mf::AttributesPtr attributes;
        mf::MFCreateAttributes(&attributes, 1);
        const Platform::gfx::Luid luid{low, 0};
        attributes->SetBlob(mf::names::MFT_ENUM_ADAPTER_LUID, &luid, 8);
        mf::EncodeTestAccess::SetRealEncoderTransformsHidden(true);
        ASSERT_EQ(enum2(mf::names::MFT_CATEGORY_VIDEO_ENCODER, 0x44, &in, &out, attributes, &found), mf::S_OK);
        EXPECT_EQ(found.size(), low == 0x77u ? 1u : 0u);
    }
    mf::EncodeTestAccess::SetPlatformModule(false, true);
    EXPECT_EQ(mf::GetLoadedModule(L"MFPlat.dll"), nullptr);
    mf::EncodeTestAccess::SetPlatformModule(true, true);
    mf::EncodeTestAccess::SetExtraEncoderTransforms({});
    mf::EncodeTestAccess::SetRealEncoderTransformsHidden(false);
}

TEST(MfEncodeLayer, TimerFiresOnceAndADeletedTimerNever) {
    std::promise<void> fired;
    mf::TimerHandle a = 0, b = 0;
    std::atomic<int> count{0}, never{0};
    ASSERT_TRUE(mf::CreateTimerQueueTimer(&b, [&] { ++never; }, 60000));
    ASSERT_TRUE(mf::CreateTimerQueueTimer(&a, [&] { if (++count == 1) fired.set_value(); }, 0));
    ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(mf::DeleteTimerQueueTimer(a));
    EXPECT_TRUE(mf::DeleteTimerQueueTimer(b));
    EXPECT_FALSE(mf::DeleteTimerQueueTimer(b));  // already gone
    EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(never.load(), 0);
}

TEST(MfEncodeLayer, DeleteWaitsForTheRunningCallback) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> deleteReturned{false};
    std::atomic<bool> returnedWhileRunning{false};
    mf::TimerHandle h = 0;
    ASSERT_TRUE(mf::CreateTimerQueueTimer(&h, [&] {
        std::unique_lock<std::mutex> l(m);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        if (deleteReturned) returnedWhileRunning = true;
    }, 0));
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return entered; }));
    }
    std::thread deleter([&] {
        mf::DeleteTimerQueueTimer(h);
        deleteReturned = true;
    });
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    deleter.join();
    EXPECT_TRUE(deleteReturned);
    EXPECT_FALSE(returnedWhileRunning);
}

}  // namespace
