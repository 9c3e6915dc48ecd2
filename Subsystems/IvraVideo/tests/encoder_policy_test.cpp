// The encoder selection order, the factory, the HEVC check and the GPU summary.
#include <gtest/gtest.h>

#include "Subsystems/IvraVideo/Ivra_EncoderPolicy.h"
#include "Subsystems/IvraVideo/Ivra_MFEncoder.h"
#include "Subsystems/IvraVideo/Ivra_GPUUtils.h"
#include "video_test_support.h"

using namespace ivra_video_test;
using E = EncoderType;

namespace {

const char* kNvidia = "[adapter0]\ndescription=NVIDIA GeForce RTX 3060\nvendor=0x10DE\ndevice=0x2504\nluid=0:0x100\n";
const char* kNvidiaMx = "[adapter0]\ndescription=NVIDIA GeForce MX450\nvendor=0x10DE\nluid=0:0x100\n";
const char* kAmd = "[adapter0]\ndescription=Radeon RX 6600\nvendor=0x1002\n";
const char* kIntel = "[adapter0]\ndescription=Intel(R) UHD Graphics 630\nvendor=0x8086\n";
const char* kNvenc = "[runtimes]\nnvEncodeAPI64.dll=present\n";

// Answers the policy's questions from the fixture's fields and records what it was told.
class RecordingPolicyPort : public Ivra_EncoderPolicyPort {
public:
    EncoderPolicyInstanceInfo m_info;
    int m_flagReads = 0;
    bool m_flagValue = true;
    std::map<std::string, std::string> m_settings;
    std::vector<IvraInstance*> m_described;

    EncoderPolicyInstanceInfo describeInstance(IvraInstance* instance) override {
        m_described.push_back(instance);
        return m_info;
    }
    bool getBoolFeatureFlag(const char* name, bool) override {
        EXPECT_STREQ(name, "pc-hevc-encode-enabled");
        ++m_flagReads;
        return m_flagValue;
    }
    void setMainSetting(const char* key, const std::string& value) override { m_settings[key] = value; }
};

class EncoderPolicyTest : public VideoFixture, protected RecordingPolicyPort {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        UseHWEncoding = true;
        UseHEVCEncoding = false;
    }
    void TearDown() override {
        UseHWEncoding = true;
        UseHEVCEncoding = false;
        VideoFixture::TearDown();
    }
    IvraInstance* Instance() { return reinterpret_cast<IvraInstance*>(&m_instanceStandIn); }
    Ivra_EncoderPolicyPort& Port() { return *this; }

    int m_instanceStandIn = 0;
};

}  // namespace

TEST_F(EncoderPolicyTest, OrderFollowsAdapterRuntimeSettingsEnvironmentAndPeer) {
    struct Case {
        const char* name;
        std::string profile;
        bool hw, hevc;
        std::map<int32_t, int32_t> features;
        const char* force;
        const char* hevcDisable;
        bool flag;
        std::vector<EncoderType> order;
    };
    const std::map<int32_t, int32_t> both{{3, 1}, {21, 1}};
    const Case cases[] = {
        {"nvidia hevc viewer", std::string(kNvidia) + kNvenc, true, true, both, nullptr, nullptr, true,
         {E::NVencHEVC, E::NVencAVC, E::MFHardware, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"amd plain device", kAmd, true, false, {}, nullptr, nullptr, true,
         {E::AMFAVC, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"hardware off", std::string(kNvidia) + kNvenc, false, true, both, nullptr, nullptr, true,
         {E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"forced jpeg on intel", kIntel, true, false, {}, "5", nullptr, true,
         {E::JPEG, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"nvidia without runtime", kNvidia, true, true, both, nullptr, nullptr, true,
         {E::MFHardware, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"nvidia without runtime, no features", kNvidia, true, true, {}, nullptr, nullptr, true,
         {E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"force 9 ignored", kIntel, true, false, {}, "9", nullptr, true, {E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"force 0 ignored", kIntel, true, false, {}, "0", nullptr, true, {E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"force text ignored", kIntel, true, false, {}, "abc", nullptr, true,
         {E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"force 1 puts MF hardware first", kIntel, true, false, {}, "1", nullptr, true,
         {E::MFHardware, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"hevc disabled by -1", std::string(kNvidia) + kNvenc, true, true, both, nullptr, "-1", true,
         {E::NVencAVC, E::MFHardware, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"hevc flag off", std::string(kNvidia) + kNvenc, true, true, both, nullptr, nullptr, false,
         {E::NVencAVC, E::MFHardware, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"peer without hevc", std::string(kNvidia) + kNvenc, true, true, {{21, 1}, {3, 0}}, nullptr, nullptr, true,
         {E::NVencAVC, E::MFHardware, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"hevc setting off", std::string(kNvidia) + kNvenc, true, false, both, nullptr, nullptr, true,
         {E::NVencAVC, E::MFHardware, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"intel feature without hardware", kIntel, false, false, both, nullptr, nullptr, true,
         {E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
        {"software adapter of this machine", "", true, true, both, nullptr, nullptr, true,
         {E::MFHardware, E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}},
    };
    for (const Case& c : cases) {
        UseProfile(c.profile);
        MakeDevice();
        UseHWEncoding = c.hw;
        UseHEVCEncoding = c.hevc;
        m_info = EncoderPolicyInstanceInfo{};
        m_info.activeWithDisplay = true;
        m_info.peerFeatures = c.features;
        m_flagValue = c.flag;
        if (c.force) ::setenv("IVRA_FORCE_ENCODER", c.force, 1); else ::unsetenv("IVRA_FORCE_ENCODER");
        if (c.hevcDisable) ::setenv("IVRA_HEVC_ENCODE_DISABLE", c.hevcDisable, 1); else ::unsetenv("IVRA_HEVC_ENCODE_DISABLE");
        EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderOrder(m_device, Instance(), Port()), c.order) << c.name;
    }
}

TEST_F(EncoderPolicyTest, DeviceThatCannotDecodeH264GetsJpegAloneEvenOnNvidia) {
    UseProfile(std::string(kNvidia) + kNvenc);
    MakeDevice();
    m_info.activeWithDisplay = true;
    m_info.canDecodeH264 = false;
    m_info.peerFeatures = {{3, 1}, {21, 1}};
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderOrder(m_device, Instance(), Port()), std::vector<EncoderType>{E::JPEG});
    EXPECT_TRUE(m_settings.empty());  // nothing else is read
    // Without an instance or a device only the software types remain.
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderOrder(nullptr, nullptr, Port()),
              (std::vector<EncoderType>{E::X264, E::MFSoftware, E::LegacyX264, E::JPEG}));
}

TEST_F(EncoderPolicyTest, AdapterDescriptionIsStoredAndTheHevcFlagReadOnlyWhenItMatters) {
    UseProfile(std::string("[adapter0]\ndescription=Some NVIDIA board\nvendor=0\n") + kNvenc);
    MakeDevice();
    UseHEVCEncoding = true;
    m_info.peerFeatures = {{3, 1}};
    const auto order = Ivra_EncoderPolicy::GetEncoderOrder(m_device, Instance(), Port());
    EXPECT_EQ(order.front(), E::NVencHEVC);  // the description alone names the vendor
    EXPECT_EQ(m_settings["IvraAdapterDesc"], "Some NVIDIA board");
    EXPECT_EQ(m_flagReads, 1);

    // A description longer than the setting holds is cut before a character, not inside one.
    UseProfile("[adapter0]\ndescription=" + std::string(2046, 'a') + "\xC3\xA9\xC3\xA9\nvendor=0x8086\n");
    MakeDevice();
    Ivra_EncoderPolicy::GetEncoderOrder(m_device, nullptr, Port());
    EXPECT_EQ(m_settings["IvraAdapterDesc"], std::string(2046, 'a'));

    struct Case { bool hw, hevc; const char* disable; std::string profile; };
    const Case quiet[] = {{false, true, nullptr, std::string(kNvidia) + kNvenc},
                          {true, false, nullptr, std::string(kNvidia) + kNvenc},
                          {true, true, "1", std::string(kNvidia) + kNvenc},
                          {true, true, nullptr, kNvidia}};
    for (const Case& c : quiet) {
        UseProfile(c.profile);
        MakeDevice();
        UseHWEncoding = c.hw;
        UseHEVCEncoding = c.hevc;
        if (c.disable) ::setenv("IVRA_HEVC_ENCODE_DISABLE", c.disable, 1); else ::unsetenv("IVRA_HEVC_ENCODE_DISABLE");
        m_flagReads = 0;
        Ivra_EncoderPolicy::GetEncoderOrder(m_device, Instance(), Port());
        EXPECT_EQ(m_flagReads, 0) << c.profile << c.hw << c.hevc;
    }
}

TEST_F(EncoderPolicyTest, NamesAndEnvironmentIntegers) {
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::MFHardware), L"Microsoft Media Foundation Hardware");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::MFSoftware), L"Microsoft Media Foundation Software");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::LegacyX264), L"Legacy x264");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::X264), L"x264");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::JPEG), L"JPEG");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::NVencAVC), L"NVidia NVENC AVC");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::AMFAVC), L"AMD AMF AVC");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::NVencHEVC), L"NVidia NVENC HEVC");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(E::Undefined), L"UNDEFINED");
    EXPECT_EQ(Ivra_EncoderPolicy::GetEncoderName(static_cast<EncoderType>(-3)), L"UNDEFINED");

    struct Case { const char* value; int32_t expected; };
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {"12", 12}, {"-4", -4}, {"7x", 7}, {" 3", 3}};
    for (const Case& c : cases) {
        if (c.value) ::setenv("IVRA_TEST_ENV_INT", c.value, 1); else ::unsetenv("IVRA_TEST_ENV_INT");
        EXPECT_EQ(Ivra_EncoderPolicy::GetEnvInt("IVRA_TEST_ENV_INT"), c.expected) << (c.value ? c.value : "unset");
    }
    ::setenv("IVRA_TEST_ENV_INT", (std::string(600, '1')).c_str(), 1);
    EXPECT_EQ(Ivra_EncoderPolicy::GetEnvInt("IVRA_TEST_ENV_INT"), 0);  // too long to read
    ::unsetenv("IVRA_TEST_ENV_INT");

    EXPECT_EQ(GetMaxEncodeFailuresUntilBlacklist(), -1);
    SetMaxEncodeFailuresUntilBlacklist(3);
    EXPECT_EQ(GetMaxEncodeFailuresUntilBlacklist(), 3);
    SetMaxEncodeFailuresUntilBlacklist(-1);
}

TEST_F(EncoderPolicyTest, CreateEncoderMakesCpuEncodersAndRegisteredBackEnds) {
    UseProfile("");  // a machine with the software adapter alone
    MakeDevice();
    auto x264 = CreateEncoder(E::X264, m_device, m_context);
    ASSERT_NE(x264, nullptr);
    EXPECT_EQ(x264->GetName(), "x264");
    auto jpeg = CreateEncoder(E::JPEG, m_device, m_context);
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->GetEncoderKind(), EncoderKind::JPEG);
    EXPECT_EQ(CreateEncoder(E::X264, m_device, nullptr), nullptr);  // set-up fails without a context
    EXPECT_EQ(CreateEncoder(E::JPEG, nullptr, m_context), nullptr);
    // The vendor types have built-in back-ends (they fail at Configure without their runtime).
    for (EncoderType t : {E::NVencAVC, E::AMFAVC, E::NVencHEVC}) {
        EXPECT_NE(CreateEncoder(t, m_device, m_context), nullptr) << static_cast<int>(t);
    }
    // Media Foundation's unit registers its two: the software transform is always there; no hardware
    // transform exists on the software adapter, so that one fails over.
    auto mfSoftware = CreateEncoder(E::MFSoftware, m_device, m_context);
    ASSERT_NE(mfSoftware, nullptr);
    EXPECT_EQ(mfSoftware->GetName(), "MFSoftware");
    for (EncoderType t : {E::MFHardware, E::LegacyX264, E::Undefined, static_cast<EncoderType>(42)}) {
        EXPECT_EQ(CreateEncoder(t, m_device, m_context), nullptr) << static_cast<int>(t);
    }

    // A back-end registered by its unit: the hardware transform gets the device's infrastructure side.
    bool sawDxgi = false;
    RegisterEncoderBackend(E::MFHardware, [&](const EncoderBackendArgs& a) {
        sawDxgi = a.dxgiDevice != nullptr;
        std::unique_ptr<Ivra::Video::Encoder::Ivra_VideoEncoder> e = CreateEncoder(E::JPEG, a.device, a.context);
        return e;
    });
    RegisterEncoderBackend(E::NVencAVC, [](const EncoderBackendArgs&) { return nullptr; });
    EXPECT_NE(CreateEncoder(E::MFHardware, m_device, m_context), nullptr);
    EXPECT_TRUE(sawDxgi);
    EXPECT_EQ(CreateEncoder(E::NVencAVC, m_device, m_context), nullptr);
    RegisterEncoderBackend(E::MFHardware, nullptr);
    RegisterEncoderBackend(E::NVencAVC, nullptr);
    EXPECT_EQ(CreateEncoder(E::MFHardware, m_device, m_context), nullptr);
    EXPECT_NE(CreateEncoder(E::NVencAVC, m_device, m_context), nullptr);
    RegisterEncoderBackend(E::MFSoftware, nullptr);
    EXPECT_EQ(CreateEncoder(E::MFSoftware, m_device, m_context), nullptr);  // unregistered
    Ivra::Video::Encoder::RegisterMediaFoundationEncoders();
    EXPECT_NE(CreateEncoder(E::MFSoftware, m_device, m_context), nullptr);
}

TEST_F(EncoderPolicyTest, HevcCapableOnlyWhenHevcCanReallyBeUsed) {
    struct Case { std::string profile; bool hw, hevc; const char* disable; bool flag; bool expected; };
    const Case cases[] = {
        {std::string(kNvidia) + kNvenc, true, true, nullptr, true, true},
        {std::string(kNvidia) + kNvenc, true, false, nullptr, true, false},
        {std::string(kNvidiaMx) + kNvenc, true, true, nullptr, true, false},
        {kNvidia, true, true, nullptr, true, false},                           // no runtime: no HEVC encoder
        {std::string(kNvidia) + kNvenc, false, true, nullptr, true, false},   // hardware encoding off
        {std::string(kNvidia) + kNvenc, true, true, "1", true, false},
        {std::string(kNvidia) + kNvenc, true, true, nullptr, false, false},
        {std::string(kAmd) + kNvenc, true, true, nullptr, true, false},
    };
    for (const Case& c : cases) {
        UseProfile(c.profile);
        UseHWEncoding = c.hw;
        UseHEVCEncoding = c.hevc;
        m_flagValue = c.flag;
        if (c.disable) ::setenv("IVRA_HEVC_ENCODE_DISABLE", c.disable, 1); else ::unsetenv("IVRA_HEVC_ENCODE_DISABLE");
        EXPECT_EQ(IsHEVCCapableGPUEnabled(Port()), c.expected) << c.profile << c.hw << c.hevc << c.flag;
    }
}

TEST_F(EncoderPolicyTest, PreferredGpuInfoSummarisesVendorsAndHybrids) {
    EXPECT_FALSE(Ivra_GPUUtils::GetPreferredGPUInfo(nullptr));
    PreferredGPUInfo info;
    UseProfile("");  // a machine with the software adapter alone
    ASSERT_TRUE(Ivra_GPUUtils::GetPreferredGPUInfo(&info));
    EXPECT_EQ(info.adapterCount, 1u);
    EXPECT_FALSE(info.nvidiaPresent || info.intelPresent || info.amdPresent);

    UseProfile(
        "[adapter0]\ndescription=Intel(R) Iris Xe\nvendor=0x8086\nluid=0:0x11\n"
        "[adapter1]\ndescription=NVIDIA GeForce MX550\nvendor=0x10DE\nluid=0:0x22\n"
        "[adapter2]\ndescription=NVIDIA RTX A2000\nvendor=0x10DE\nluid=0x1:0x33\n"
        "[adapter3]\ndescription=NVIDIA RTX A4000\nvendor=0x10DE\nluid=0x1:0x44\n");
    ASSERT_TRUE(Ivra_GPUUtils::GetPreferredGPUInfo(&info));
    EXPECT_EQ(info.adapterCount, 4u);
    EXPECT_TRUE(info.intelPresent);
    EXPECT_TRUE(info.nvidiaPresent);
    EXPECT_EQ(info.nvidiaLuid, (Luid{0x44, 1}));  // the last usable one; MX never counts
    EXPECT_EQ(info.intelLuid, (Luid{0x11, 0}));
    EXPECT_TRUE(info.hybridIntelNvidia);
    EXPECT_FALSE(info.hybridAmdNvidia);

    UseProfile("[adapter0]\nvendor=0x1002\n[adapter1]\ndescription=NVIDIA RTX\nvendor=0x10DE\n");
    ASSERT_TRUE(Ivra_GPUUtils::GetPreferredGPUInfo(&info));
    EXPECT_TRUE(info.hybridAmdNvidia);
    EXPECT_FALSE(info.hybridIntelNvidia);

    UseProfile("[adapter0]\ndescription=NVIDIA GeForce MX450\nvendor=0x10DE\n[adapter1]\nvendor=0x8086\n");
    ASSERT_TRUE(Ivra_GPUUtils::GetPreferredGPUInfo(&info));
    EXPECT_FALSE(info.nvidiaPresent);
    EXPECT_FALSE(info.hybridIntelNvidia);

    UseProfile("[factory]\nfails=1\n");
    ASSERT_TRUE(Ivra_GPUUtils::GetPreferredGPUInfo(&info));
    EXPECT_EQ(info.adapterCount, 0u);
    EXPECT_TRUE(Ivra_GPUUtils::EnumerateAdapters().empty());
}
