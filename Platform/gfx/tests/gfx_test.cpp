// The graphics layer: machine profile, adapters, textures, mapping, the video processor, runtimes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Platform/gfx/gfx.h"
#include "Platform/gfx/profile.h"
#include "Platform/gfx/runtime.h"

using namespace Platform::gfx;
namespace fs = std::filesystem;

namespace {

class GfxTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("ivra-gfx-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        ::unsetenv("IVRA_MACHINE_PROFILE");
    }
    void TearDown() override {
        ::unsetenv("IVRA_MACHINE_PROFILE");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    void UseProfile(const std::string& text) {
        const fs::path p = m_dir / "machine.ini";
        std::ofstream(p) << text;
        ::setenv("IVRA_MACHINE_PROFILE", p.c_str(), 1);
    }
    void MakeDevice() {
        ASSERT_EQ(CreateDevice(nullptr, &m_device, &m_context), S_OK);
    }
    Texture2DPtr Texture(uint32_t w, uint32_t h, TextureFormat f, TextureUsage u = TextureUsage::Default, uint32_t bind = 0,
                         uint32_t cpu = 0) {
        Texture2DDesc d;
        d.Width = w;
        d.Height = h;
        d.Format = f;
        d.Usage = u;
        d.BindFlags = bind;
        d.CPUAccessFlags = cpu;
        Texture2DPtr t;
        EXPECT_EQ(m_device->CreateTexture2D(d, nullptr, &t), S_OK);
        return t;
    }
    void Fill(const Texture2DPtr& t, uint8_t r, uint8_t g, uint8_t b, Rect area = {0, 0, 1 << 20, 1 << 20}) {
        for (uint32_t y = 0; y < t->Desc().Height; ++y) {
            for (uint32_t x = 0; x < t->Desc().Width; ++x) {
                if (static_cast<int>(x) < area.left || static_cast<int>(x) >= area.right || static_cast<int>(y) < area.top ||
                    static_cast<int>(y) >= area.bottom) {
                    continue;
                }
                uint8_t* p = t->Bits() + y * t->RowPitch() + x * 4;
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = 255;
            }
        }
    }
    // Converts src into dst through a processor made for the given sizes.
    HRESULT Blt(const Texture2DPtr& src, const Texture2DPtr& dst, uint32_t range, const Rect* sr = nullptr,
                const Rect* dr = nullptr, uint32_t procW = 0, uint32_t procH = 0) {
        VideoDevicePtr vd;
        VideoContextPtr vc;
        EXPECT_EQ(m_device->QueryVideoDevice(&vd), S_OK);
        EXPECT_EQ(m_context->QueryVideoContext(&vc), S_OK);
        VideoProcessorContentDesc cd;
        cd.InputWidth = procW ? procW : src->Desc().Width;
        cd.InputHeight = procH ? procH : src->Desc().Height;
        cd.OutputWidth = procW ? procW : dst->Desc().Width;
        cd.OutputHeight = procH ? procH : dst->Desc().Height;
        cd.InputFrameRate = cd.OutputFrameRate = {1, 1};
        VideoProcessorEnumeratorPtr e;
        VideoProcessorPtr p;
        EXPECT_EQ(vd->CreateVideoProcessorEnumerator(cd, &e), S_OK);
        EXPECT_EQ(vd->CreateVideoProcessor(e, 0, &p), S_OK);
        VideoProcessorInputViewPtr in;
        VideoProcessorOutputViewPtr out;
        EXPECT_EQ(vd->CreateVideoProcessorInputView(src, e, {}, &in), S_OK);
        EXPECT_EQ(vd->CreateVideoProcessorOutputView(dst, e, {}, &out), S_OK);
        VideoProcessorColorSpace cs;
        cs.YCbCr_Matrix = 1;
        cs.Nominal_Range = range;
        vc->VideoProcessorSetOutputColorSpace(p, cs);
        vc->VideoProcessorSetStreamSourceRect(p, 0, sr != nullptr, sr);
        vc->VideoProcessorSetStreamDestRect(p, 0, dr != nullptr, dr);
        VideoProcessorStream s;
        s.Enable = true;
        s.pInputSurface = in;
        return vc->VideoProcessorBlt(p, out, 0, 1, &s);
    }
    uint8_t Y(const Texture2DPtr& t, int x, int y) { return t->Bits()[y * t->RowPitch() + x]; }
    uint8_t U(const Texture2DPtr& t, int x, int y) {
        return t->Bits()[t->RowPitch() * t->Desc().Height + (y / 2) * t->RowPitch() + (x & ~1)];
    }

    fs::path m_dir;
    DevicePtr m_device;
    DeviceContextPtr m_context;
};

}  // namespace

TEST_F(GfxTest, DefaultProfileIsOneSoftwareAdapterWithoutRuntimes) {
    FactoryPtr f;
    ASSERT_EQ(CreateFactory(&f), S_OK);
    AdapterPtr a;
    ASSERT_EQ(f->EnumAdapters1(0, &a), S_OK);
    AdapterDesc d;
    ASSERT_EQ(a->GetDesc1(&d), S_OK);
    EXPECT_EQ(d.VendorId, 0x1414u);
    EXPECT_TRUE(d.Flags & ADAPTER_FLAG_SOFTWARE);
    EXPECT_EQ(f->EnumAdapters1(1, &a), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(RuntimeLibrary::Load(L"nvEncodeAPI64.dll"), nullptr);
    EXPECT_EQ(RuntimeLibrary::Load(L"amfrt64.dll"), nullptr);
}

TEST_F(GfxTest, ProfileGivesAdaptersInOrderRuntimesAndSwitches) {
    UseProfile(
        "; hybrid laptop\n[adapter1]\ndescription = NVIDIA GeForce RTX 3060\nvendor = 0x10DE\nluid = 0x1:0xd1a2\n"
        "[adapter0]\ndescription=Intel(R) UHD Graphics\nvendor=0x8086\ndevice=39876\nluid=0x0:0x42\n"
        "[runtimes]\nnvEncodeAPI64.dll = present\n[video]\nrange = inverted\n");
    FactoryPtr f;
    ASSERT_EQ(CreateFactory(&f), S_OK);
    AdapterPtr a0, a1;
    ASSERT_EQ(f->EnumAdapters1(0, &a0), S_OK);
    ASSERT_EQ(f->EnumAdapters1(1, &a1), S_OK);
    EXPECT_EQ(a0->Desc().VendorId, 0x8086u);
    EXPECT_EQ(a0->Desc().DeviceId, 39876u);
    EXPECT_EQ(a0->Desc().AdapterLuid, (Luid{0x42, 0}));
    EXPECT_EQ(a1->Desc().Description, L"NVIDIA GeForce RTX 3060");
    EXPECT_EQ(a1->Desc().AdapterLuid, (Luid{0xd1a2, 1}));
    EXPECT_EQ(a1->Desc().Flags, 0u);
    auto nv = RuntimeLibrary::Load(L"NVENCODEAPI64.DLL");  // names compare without case, as on the original platform
    ASSERT_NE(nv, nullptr);
    EXPECT_TRUE(nv->IsSimulated());
    EXPECT_EQ(RuntimeLibrary::Load(L"amfrt64.dll"), nullptr);
    EXPECT_TRUE(LoadMachineProfile().rangeInverted);

    UseProfile("[factory]\nfails=1\n");
    EXPECT_LT(CreateFactory(&f), 0);
    EXPECT_EQ(f, nullptr);
}

TEST_F(GfxTest, RealRuntimeOnlyByBareNameOrAbsolutePathFromRootOwnedFolders) {
    const fs::path open = m_dir / "open";
    fs::create_directories(open);
    ::chmod(open.c_str(), 0777);
    fs::copy_file("/bin/true", open / "libevil.so");
    UseProfile("[runtimes]\nlibc.dll = lib:libc.so.6\nslash.dll = lib:" + (open / "libevil.so").string() +
               "\nrel.dll = lib:./libevil.so\n[drivers]\nNVIDIA = 551.76\n");
    EXPECT_EQ(LoadMachineProfile().drivers.at("nvidia"), "551.76");
    auto libc = RuntimeLibrary::Load(L"libc.dll");
    ASSERT_NE(libc, nullptr);
    EXPECT_FALSE(libc->IsSimulated());
    EXPECT_NE(libc->Symbol("strlen"), nullptr);
    EXPECT_TRUE(IsTrustedLibraryPath(libc->ResolvedPath()));
    EXPECT_EQ(RuntimeLibrary::Load(L"slash.dll"), nullptr);
    EXPECT_EQ(RuntimeLibrary::Load(L"rel.dll"), nullptr);

    // A file in a folder that anybody can write is never trusted.
    EXPECT_FALSE(IsTrustedLibraryPath((open / "libevil.so").string()));
    EXPECT_FALSE(IsTrustedLibraryPath("relative/lib.so"));
}

TEST_F(GfxTest, TextureCreationRefusesWhatTheDeviceCannotHold) {
    MakeDevice();
    struct Case { uint32_t w, h; TextureFormat f; TextureUsage u; uint32_t bind, cpu; bool ok; };
    const Case cases[] = {
        {64, 32, TextureFormat::NV12, TextureUsage::Default, BIND_RENDER_TARGET, 0, true},
        {63, 32, TextureFormat::NV12, TextureUsage::Default, BIND_RENDER_TARGET, 0, false},  // odd NV12
        {64, 31, TextureFormat::NV12, TextureUsage::Staging, 0, CPU_ACCESS_READ, false},
        {0, 32, TextureFormat::B8G8R8A8_UNORM, TextureUsage::Default, 0, 0, false},
        {33, 17, TextureFormat::B8G8R8A8_UNORM, TextureUsage::Default, 0, 0, true},
        {32, 32, TextureFormat::NV12, TextureUsage::Staging, BIND_RENDER_TARGET, CPU_ACCESS_READ, false},  // staging cannot bind
        {32, 32, TextureFormat::B8G8R8A8_UNORM, TextureUsage::Default, 0, CPU_ACCESS_READ, false},
        {32, 32, TextureFormat::Unknown, TextureUsage::Default, 0, 0, false},
    };
    for (const Case& c : cases) {
        Texture2DDesc d;
        d.Width = c.w;
        d.Height = c.h;
        d.Format = c.f;
        d.Usage = c.u;
        d.BindFlags = c.bind;
        d.CPUAccessFlags = c.cpu;
        Texture2DPtr t;
        const HRESULT hr = m_device->CreateTexture2D(d, nullptr, &t);
        EXPECT_EQ(Succeeded(hr), c.ok) << c.w << "x" << c.h << " format " << static_cast<int>(c.f);
        EXPECT_EQ(t != nullptr, c.ok);
    }
}

TEST_F(GfxTest, CopyResourceAndMapOfStagingTextures) {
    MakeDevice();
    std::vector<uint8_t> pixels(34 * 10 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    Texture2DDesc d;
    d.Width = 34;
    d.Height = 10;
    d.Format = TextureFormat::B8G8R8A8_UNORM;
    SubresourceData init{pixels.data(), 34 * 4, 0};
    Texture2DPtr src;
    ASSERT_EQ(m_device->CreateTexture2D(d, &init, &src), S_OK);
    Texture2DPtr staging = Texture(34, 10, TextureFormat::B8G8R8A8_UNORM, TextureUsage::Staging, 0, CPU_ACCESS_READ);
    m_context->CopyResource(staging, src);

    MappedSubresource m;
    EXPECT_EQ(m_context->Map(src, 0, MapType::Read, 0, &m), E_INVALIDARG);  // default usage cannot be mapped
    ASSERT_EQ(m_context->Map(staging, 0, MapType::Read, 0, &m), S_OK);
    EXPECT_GE(m.RowPitch, 34u * 4);
    EXPECT_EQ(m.RowPitch % 64, 0u);
    for (int y = 0; y < 10; ++y) {
        ASSERT_EQ(0, std::memcmp(static_cast<uint8_t*>(m.pData) + y * m.RowPitch, &pixels[y * 34 * 4], 34 * 4)) << y;
    }
    MappedSubresource again;
    EXPECT_EQ(m_context->Map(staging, 0, MapType::Read, 0, &again), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(m_context->Map(staging, 0, MapType::Write, 0, &again), E_INVALIDARG);
    m_context->Unmap(staging, 0);
    EXPECT_EQ(m_context->Map(staging, 0, MapType::Read, 0, &again), S_OK);
    m_context->Unmap(staging, 0);

    // A copy between textures of different sizes does nothing.
    Texture2DPtr other = Texture(32, 10, TextureFormat::B8G8R8A8_UNORM, TextureUsage::Staging, 0, CPU_ACCESS_READ);
    m_context->CopyResource(other, src);
    EXPECT_EQ(other->Bits()[0], 0);
}

TEST_F(GfxTest, VideoProcessorRangesAndTheInvertingDriverSwitch) {
    struct Case { const char* profile; uint32_t range; uint8_t white; uint8_t black; };
    const Case cases[] = {
        {"", NOMINAL_RANGE_16_235, 235, 16},
        {"", NOMINAL_RANGE_0_255, 255, 0},
        {"[video]\nrange=inverted\n", NOMINAL_RANGE_16_235, 255, 0},
        {"[video]\nrange=inverted\n", NOMINAL_RANGE_0_255, 235, 16},
    };
    for (const Case& c : cases) {
        UseProfile(c.profile);
        MakeDevice();
        Texture2DPtr src = Texture(64, 32, TextureFormat::B8G8R8A8_UNORM);
        Texture2DPtr dst = Texture(64, 32, TextureFormat::NV12, TextureUsage::Default, BIND_RENDER_TARGET);
        Fill(src, 255, 255, 255, {0, 0, 32, 32});
        Fill(src, 0, 0, 0, {32, 0, 64, 32});
        ASSERT_EQ(Blt(src, dst, c.range), S_OK);
        EXPECT_EQ(Y(dst, 3, 5), c.white) << c.profile << c.range;
        EXPECT_EQ(Y(dst, 40, 5), c.black) << c.profile << c.range;
        EXPECT_EQ(U(dst, 40, 5), 128);
    }
}

TEST_F(GfxTest, VideoProcessorRectanglesScaleAndFillTheRestBlack) {
    MakeDevice();
    Texture2DPtr src = Texture(64, 32, TextureFormat::B8G8R8A8_UNORM);
    Fill(src, 255, 0, 0, {0, 0, 32, 32});   // left half red
    Fill(src, 0, 0, 255, {32, 0, 64, 32});  // right half blue
    Texture2DPtr dst = Texture(128, 64, TextureFormat::NV12, TextureUsage::Default, BIND_RENDER_TARGET);

    // Only the left half, scaled to the whole target: red everywhere, right up to the edge.
    const Rect left{0, 0, 32, 32};
    ASSERT_EQ(Blt(src, dst, NOMINAL_RANGE_16_235, &left), S_OK);
    EXPECT_NEAR(Y(dst, 0, 0), 63, 1);
    EXPECT_NEAR(Y(dst, 127, 63), 63, 1);
    EXPECT_NEAR(U(dst, 126, 62), 102, 1);

    // The whole source into the top-left quarter: the rest is limited-range black.
    const Rect quarter{0, 0, 64, 32};
    ASSERT_EQ(Blt(src, dst, NOMINAL_RANGE_16_235, nullptr, &quarter), S_OK);
    EXPECT_NEAR(Y(dst, 5, 5), 63, 1);
    EXPECT_NEAR(Y(dst, 60, 5), 32, 1);
    EXPECT_EQ(Y(dst, 100, 5), 16);
    EXPECT_EQ(Y(dst, 5, 50), 16);
    EXPECT_EQ(U(dst, 100, 50), 128);
}

TEST_F(GfxTest, VideoProcessorWithoutRectanglesWorksOnItsOwnFrameSizes) {
    MakeDevice();
    Texture2DPtr src = Texture(64, 64, TextureFormat::B8G8R8A8_UNORM);
    Fill(src, 255, 255, 255);
    Texture2DPtr dst = Texture(64, 64, TextureFormat::NV12, TextureUsage::Default, BIND_RENDER_TARGET);
    // A processor made for 32 x 32 frames converts only that much of a larger frame.
    ASSERT_EQ(Blt(src, dst, NOMINAL_RANGE_16_235, nullptr, nullptr, 32, 32), S_OK);
    EXPECT_EQ(Y(dst, 10, 10), 235);
    EXPECT_EQ(Y(dst, 50, 50), 16);
}

TEST_F(GfxTest, ViewsCheckFormatsAndProcessorsCanBeMissing) {
    MakeDevice();
    VideoDevicePtr vd;
    ASSERT_EQ(m_device->QueryVideoDevice(&vd), S_OK);
    VideoProcessorContentDesc cd;
    cd.InputWidth = cd.InputHeight = cd.OutputWidth = cd.OutputHeight = 32;
    VideoProcessorEnumeratorPtr e;
    ASSERT_EQ(vd->CreateVideoProcessorEnumerator(cd, &e), S_OK);
    VideoProcessorOutputViewPtr ov;
    VideoProcessorInputViewPtr iv;
    EXPECT_EQ(vd->CreateVideoProcessorOutputView(Texture(32, 32, TextureFormat::NV12), e, {}, &ov), E_INVALIDARG);  // not a target
    EXPECT_EQ(vd->CreateVideoProcessorInputView(Texture(32, 32, TextureFormat::NV12), e, {}, &iv), E_INVALIDARG);
    cd.InputWidth = 0;
    EXPECT_EQ(vd->CreateVideoProcessorEnumerator(cd, &e), E_INVALIDARG);

    UseProfile("[video]\nprocessor=0\n");
    MakeDevice();
    VideoContextPtr vc;
    EXPECT_EQ(m_device->QueryVideoDevice(&vd), E_NOINTERFACE);
    EXPECT_EQ(m_context->QueryVideoContext(&vc), E_NOINTERFACE);
}
