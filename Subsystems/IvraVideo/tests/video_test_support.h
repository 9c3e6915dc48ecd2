// Helpers of the video tests: a machine profile per test, a device, test pictures.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/gfx/gfx.h"

namespace ivra_video_test {

namespace fs = std::filesystem;
using namespace Platform::gfx;

class VideoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("ivra-video-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        ::setenv("IVRA_ROOT", (m_dir / "root").c_str(), 1);
        ::setenv("IVRA_RUNTIME_DIR", (m_dir / "run").c_str(), 1);
        for (const char* v : {"IVRA_MACHINE_PROFILE", "IVRA_FORCE_ENCODER", "IVRA_HEVC_ENCODE_DISABLE"}) ::unsetenv(v);
    }
    void TearDown() override {
        for (const char* v : {"IVRA_MACHINE_PROFILE", "IVRA_FORCE_ENCODER", "IVRA_HEVC_ENCODE_DISABLE"}) ::unsetenv(v);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    void UseProfile(const std::string& text) {
        const fs::path p = m_dir / "machine.ini";
        std::ofstream(p) << text;
        ::setenv("IVRA_MACHINE_PROFILE", p.c_str(), 1);
    }
    void MakeDevice() { ASSERT_EQ(CreateDevice(nullptr, &m_device, &m_context), S_OK); }

    Texture2DPtr MakeTexture(uint32_t w, uint32_t h, TextureFormat f, uint32_t bind = 0) {
        Texture2DDesc d;
        d.Width = w;
        d.Height = h;
        d.Format = f;
        d.BindFlags = bind;
        Texture2DPtr t;
        EXPECT_EQ(m_device->CreateTexture2D(d, nullptr, &t), S_OK);
        return t;
    }
    // An NV12 texture filled from planar data laid out with pitch = width.
    Texture2DPtr MakeNv12(uint32_t w, uint32_t h, const std::vector<uint8_t>& planes) {
        Texture2DPtr t = MakeTexture(w, h, TextureFormat::NV12, BIND_RENDER_TARGET);
        if (t) m_context->UpdateSubresource(t, 0, planes.data(), w, w * h);
        return t;
    }

    fs::path m_dir;
    DevicePtr m_device;
    DeviceContextPtr m_context;
};

// A smooth moving picture in NV12 (pitch = width): diagonal luma gradient with a bright square and
// slowly changing chroma; frame shifts it.
inline std::vector<uint8_t> MovingNv12(uint32_t w, uint32_t h, int frame) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            int v = 40 + static_cast<int>(((x + 2 * frame) * 120) / w + (y * 60) / h);
            const int sx = static_cast<int>(x) - (frame * 4) % static_cast<int>(w);
            if (sx >= 0 && sx < static_cast<int>(w / 6) && y > h / 3 && y < h / 2) v = 220;
            p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
        }
    }
    uint8_t* uv = p.data() + static_cast<size_t>(w) * h;
    for (uint32_t y = 0; y < h / 2; ++y) {
        for (uint32_t x = 0; x < w / 2; ++x) {
            uv[static_cast<size_t>(y) * w + 2 * x] = static_cast<uint8_t>(100 + (x * 50) / w + frame % 8);
            uv[static_cast<size_t>(y) * w + 2 * x + 1] = static_cast<uint8_t>(150 - (y * 40) / h);
        }
    }
    return p;
}

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * n / se);
}

}  // namespace ivra_video_test
