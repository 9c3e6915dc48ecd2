// A scripted display driver in the test process: answers the control codes the client sends, records
// them in order, and publishes a real shared texture that the test writes frames into.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "IvraDisplayDriver/IvraDisplayInterface.h"
#include "Platform/sharedtex/sharedtex.h"
#include "Platform/sync/sync.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"

namespace vm_test {

struct Call {
    uint32_t code;
    std::vector<uint8_t> in;
};

class ScriptedDriver : public Ivra::Video::Ivra_DisplayDriverHandle {
public:
    explicit ScriptedDriver(uint32_t version) : version(version) {}

    bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* bytes,
                   int* error) override {
        std::unique_lock<std::mutex> lock(m_lock);
        m_calls.push_back({code, std::vector<uint8_t>(static_cast<const uint8_t*>(in),
                                                      static_cast<const uint8_t*>(in) + inSize)});
        *bytes = 0;
        auto fail = [&](int e) {
            *error = e;
            return false;
        };
        switch (code) {
            case IvraDisplay::IOCTL_IDD_GET_VERSION:
                if (versionFails) return fail(31);
                memcpy(out, &version, 4);
                *bytes = 4;
                return true;
            case IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR:
            case IvraDisplay::IOCTL_IDD_INIT_SHARED_SURFACE:
                if (refusePlugIn) return fail(87);
                ++plugIns;
                return true;
            case IvraDisplay::IOCTL_IDD_UNPLUG_MONITOR:
                ++unplugs;
                return true;
            case IvraDisplay::IOCTL_IDD_GET_FRAME_STATUS: {
                // The real driver waits for its next frame; a short wait keeps the loop from spinning.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                lock.lock();
                IvraDisplay::IddFrameStatus status{statusFlags, 0, 0, 0};
                statusFlags &= ~0x8u;
                memcpy(out, &status, std::min<uint32_t>(outSize, sizeof status));
                *bytes = sizeof status;
                return true;
            }
            case IvraDisplay::IOCTL_IDD_GET_SHARED_SURFACE: {
                if (notReadyAnswers > 0) {
                    --notReadyAnswers;
                    return fail(surfaceError);
                }
                if (!texture) return fail(Ivra::Video::kErrorNotReady);
                IvraDisplay::IddSharedSurfaceInfo info{};
                info.luidLowPart = luidLow;
                memcpy(info.name, surfaceName.data(), std::min<size_t>(surfaceName.size(), sizeof info.name));
                memcpy(out, &info, sizeof info);
                *bytes = sizeof info;
                ++surfacesHanded;
                return true;
            }
            case IvraDisplay::IOCTL_IDD_QUERY_CURSOR: {
                if (outSize < sizeof(IvraDisplay::IddCursorInfo)) return fail(122);
                memset(out, 0, 40);
                int32_t x = ++cursorQueries;
                memcpy(out, &x, 4);
                *bytes = sizeof(IvraDisplay::IddCursorInfo);
                return true;
            }
            default:
                return true;
        }
    }

    // Publishes a texture of this size under a fresh name.
    bool CreateTexture(uint32_t width, uint32_t height) {
        std::lock_guard<std::mutex> lock(m_lock);
        static int serial = 0;
        std::string name = "T" + std::to_string(getpid()) + "x" + std::to_string(++serial);
        name.append(30 - name.size(), 'a');
        texture = Platform::sharedtex::SharedTexture::Create(std::string(IvraDisplay::kSharedSurfacePrefix) + name, width,
                                                             height, 87, getuid());
        surfaceName = name;
        return texture != nullptr;
    }

    // Writes one frame whose pixels all have this blue value and hands it to the reader (key 1).
    bool Produce(uint8_t value, uint32_t timeoutMs = 5000) {
        Platform::sharedtex::SharedTexture* t;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            t = texture.get();
        }
        if (!t || t->AcquireSync(0, timeoutMs) != Platform::sharedtex::kWaitObject0) return false;
        for (uint32_t y = 0; y < t->Height(); ++y) memset(t->Bits() + static_cast<size_t>(y) * t->Pitch(), value, t->Width() * 4);
        return t->ReleaseSync(1);
    }

    std::vector<uint32_t> Codes() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<uint32_t> out;
        for (const Call& c : m_calls) out.push_back(c.code);
        return out;
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    size_t Count(uint32_t code) {
        const auto codes = Codes();
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
    }
    void SetStatusFlags(uint32_t flags) {
        std::lock_guard<std::mutex> lock(m_lock);
        statusFlags = flags;
    }
    void SetNotReady(int n) {
        std::lock_guard<std::mutex> lock(m_lock);
        notReadyAnswers = n;
    }

    uint32_t version;
    bool versionFails = false;
    bool refusePlugIn = false;
    uint32_t luidLow = 0x00010001u;  // the software adapter
    std::atomic<int> plugIns{0}, unplugs{0}, surfacesHanded{0}, cursorQueries{0};
    std::unique_ptr<Platform::sharedtex::SharedTexture> texture;
    std::string surfaceName;

private:
    std::mutex m_lock;
    std::vector<Call> m_calls;
    uint32_t statusFlags = 0;
    int notReadyAnswers = 0;

public:
    int surfaceError = Ivra::Video::kErrorNotReady;  // what the refusals of SetNotReady answer
};

}  // namespace vm_test
