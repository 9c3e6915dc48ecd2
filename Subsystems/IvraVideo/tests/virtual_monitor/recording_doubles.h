// Doubles for the virtual-monitor tests: a pipeline and a cursor pipeline that record what reaches them,
// and a per-test runtime folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Subsystems/IvraVideo/Ivra_CursorTypes.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"

namespace vm_test {

// Waits for a condition that the code under test changes from its own threads, up to timeoutMs.
inline bool Eventually(const std::function<bool()>& condition, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The display's owner as a driver interface sees it: counts the incompatible-driver notices.
class RecordingDriverListener : public Ivra::Video::Ivra_DisplayDriverListener {
public:
    void OnIncompatibleDisplayDriver(const std::wstring&, const std::wstring&) override { ++notices; }
    std::atomic<int> notices{0};
};

class RecordingPipeline : public Ivra::Video::Ivra_EncoderPipeline {
public:
    int32_t Configure(const Platform::gfx::DevicePtr&, const Platform::gfx::DeviceContextPtr&, int32_t width,
                      int32_t height, int32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(m_lock);
        configures.push_back({width, height});
        m_state = stateAfterConfigure;
        return 0;
    }
    int32_t GetState() override { return m_state.load(); }
    bool ConvertFrame(const Platform::gfx::Texture2DPtr& source, Platform::gfx::Texture2DPtr*) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // The first pixel's blue byte tells which frame the producer wrote.
        lastPixel = source->Bits()[0];
        lastSize = {static_cast<int32_t>(source->Desc().Width), static_cast<int32_t>(source->Desc().Height)};
        if (pixelCheck) pixelCheck(*source);
        ++converted;
        return convertResult;
    }
    bool EncodeFrame(uint64_t) override {
        ++encoded;
        return true;
    }
    void RequestReconfigure() override { ++reconfigures; }
    void Reset() override { ++resets; }
    void SetQuality(uint32_t q) override { quality = q; }
    void SetBitRate(int32_t b) override { bitRate = b; }
    void ForceKeyFrame() override { ++keyFrames; }
    void ReportEncoderEvent(const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(m_lock);
        events.push_back(text);
    }
    bool GetEncodedSize(int32_t*, int32_t*) override { return false; }
    std::wstring GetEncoderName() override { return L"recording"; }
    int32_t GetAverageEncodeTime() override { return 0; }
    uint64_t GetMaxEncodeTime() override { return 0; }
    double GetEncodeTimeDeviation() override { return 0; }
    float GetCurrentMbps() override { return 0; }
    float GetAverageMbps() override { return 0; }
    void SetCursorHidden(int32_t) override {}

    std::vector<std::pair<int32_t, int32_t>> Configures() {
        std::lock_guard<std::mutex> lock(m_lock);
        return configures;
    }
    std::pair<int32_t, int32_t> LastSize() {
        std::lock_guard<std::mutex> lock(m_lock);
        return lastSize;
    }
    std::vector<std::wstring> Events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return events;
    }

    int32_t stateAfterConfigure = Ivra::Video::kPipelineReadyToEncode;
    bool convertResult = true;
    std::function<void(const Platform::gfx::Texture2D&)> pixelCheck;
    std::atomic<int> converted{0}, encoded{0}, reconfigures{0}, resets{0}, keyFrames{0};
    std::atomic<uint32_t> quality{0};
    std::atomic<int32_t> bitRate{0};
    std::atomic<int32_t> m_state{Ivra::Video::kPipelineNotReady};
    std::atomic<uint8_t> lastPixel{0};  // written on the acquisition thread

private:
    std::mutex m_lock;
    std::vector<std::pair<int32_t, int32_t>> configures;
    std::pair<int32_t, int32_t> lastSize{0, 0};
    std::vector<std::wstring> events;
};

class RecordingCursorPipeline : public Ivra::Video::Ivra_ICursorPipeline {
public:
    // A record's head: where and what, without the pixels.
    struct Head {
        int32_t x, y, visible, shapeUpdated, width, height, hotSpotX, hotSpotY;
    };
    bool ProcessCursor(const IddCursorInfo& record) override {
        std::lock_guard<std::mutex> lock(m_lock);
        xs.push_back(record.x);
        heads.push_back({record.x, record.y, record.visible, record.shapeUpdated, record.width, record.height,
                         record.hotSpotX, record.hotSpotY});
        ++count;
        return true;
    }
    std::atomic<int> count{0};
    std::vector<int32_t> Xs() {
        std::lock_guard<std::mutex> lock(m_lock);
        return xs;
    }
    std::vector<Head> Heads() {
        std::lock_guard<std::mutex> lock(m_lock);
        return heads;
    }

private:
    std::mutex m_lock;
    std::vector<int32_t> xs;
    std::vector<Head> heads;
};

// A fresh IVRA_ROOT and IVRA_RUNTIME_DIR for one test.
class TempRoots {
public:
    TempRoots() {
        char dir[] = "/tmp/ivra-vm-XXXXXX";
        if (mkdtemp(dir)) m_dir = dir;
        const std::string root = m_dir + "/root", run = m_dir + "/run";
        mkdir(root.c_str(), 0700);
        mkdir(run.c_str(), 0700);
        setenv("IVRA_ROOT", root.c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", run.c_str(), 1);
    }
    ~TempRoots() {
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};

}  // namespace vm_test
