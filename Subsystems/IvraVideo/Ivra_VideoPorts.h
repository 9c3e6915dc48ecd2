// What the video pipeline, the capturer and the cursor pipeline need of the rooms above them, as two
// ports: one session that shows a captured display (a device session, its direct-mode link, its
// connection delegate and its display controller), and the program (the session manager, the display
// topology, the main object and its settings store). The sessions room implements the session port and
// registers it with the pipeline it streams through; the program implements the program port. Both
// outlive the pipelines that hold them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_VideoTypes.h"

class IvraInstance;  // a device session (sessions room)

namespace Ivra::Video {

// A pointer image: top-down 32-bit B, G, R, A pixels (straight alpha), width x 4 bytes per row.
struct CursorImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bgra;
};

// One session of a captured display: the pipeline's output path to it, and what the cursor pipeline
// sends it. Called on the capture and encoder threads; every call returns at once.
class Ivra_VideoSession {
public:
    virtual ~Ivra_VideoSession() = default;
    // The device session this port stands for (the encoder policy asks about it); may be null.
    virtual IvraInstance* instance() = 0;

    // Tests and flags of the session.
    virtual bool isActiveWithDisplay() = 0;
    virtual bool isActiveDirectSession() = 0;
    virtual bool isActiveRDPSession() = 0;
    virtual bool isPaused() = 0;     // the output-paused flag
    virtual bool isLandscape() = 0;  // the session's virtual display is in landscape
    // The 27 ms frame limiter of the virtual monitor's reader (IvraInstance::getDriverCaptureOption).
    virtual bool driverCaptureOption() = 0;

    // Sends one complete direct-mode packet before it returns; room for the envelope lies behind it.
    virtual int32_t sendDirectFrame(uint8_t* packet, int32_t length) = 0;
    // One access unit for the remote-desktop connection, with the encoded picture's width and height.
    virtual void sendVideoData(const uint8_t* data, int32_t length, VideoCodec codec, uint64_t captureMs,
                               int32_t width, int32_t height) = 0;
    // The pointer-hidden state the capture found.
    virtual void setCursorHidden(int32_t hidden) = 0;
    // The display controller's mapDisplay and setEncodedSize.
    virtual void mapDisplay() = 0;
    virtual void setEncodedSize(int32_t width, int32_t height) = 0;
    // The connection id text of the session.
    virtual std::wstring connectionId() = 0;

    // What the cursor pipeline reads and sends.
    virtual void outputOrigin(int32_t& left, int32_t& top) = 0;
    virtual int32_t virtualDisplayHeight() = 0;
    virtual bool sendCursorImageUpdate(const CursorImage& image, int32_t hotX, int32_t hotY) = 0;
    virtual bool updateCursorScale(int32_t x, int32_t y, bool visible) = 0;
};

// What the encoder policy needs to know of a session.
struct EncoderPolicyInstanceInfo {
    bool activeWithDisplay = false;  // IvraInstance::isActiveWithDisplay
    bool canDecodeH264 = true;       // its IvraDisplayController::canDecodeH264
    // The features the peer announced (id -> value): of the direct-mode link for a direct session, of the
    // host connection for a stream session; empty when there is neither.
    std::map<int32_t, int32_t> peerFeatures;
};

// What the encoder policy asks when it orders the encoder types and checks for HEVC.
class Ivra_EncoderPolicyPort {
public:
    virtual ~Ivra_EncoderPolicyPort() = default;
    // The session the pipeline streams for (may be null: then the policy does not ask).
    virtual EncoderPolicyInstanceInfo describeInstance(IvraInstance* instance) = 0;
    // A remote feature flag (IvraWebManager::GetBoolFeatureFlag) or its default.
    virtual bool getBoolFeatureFlag(const char* flag, bool defaultValue) = 0;
    // Writes a setting of the main settings store.
    virtual void setMainSetting(const char* key, const std::string& value) = 0;
};

// The program around the pipelines. Each call returns at once: a dialog is only posted.
// It is the pipeline's encoder policy port too; where the program has no source of its own, a session is
// described as unknown (not active with a display, H.264 decodable, nothing announced) and every remote
// flag reads its default.
class Ivra_VideoProgram : public Ivra_EncoderPolicyPort {
public:
    virtual ~Ivra_VideoProgram() = default;
    // Session manager and display topology.
    virtual bool rdpIsConnected() = 0;
    virtual void rdpRestartStream() = 0;
    virtual bool isConfigurationMirrored() = 0;
    // Main object and the settings store.
    virtual bool mainObjectExists() = 0;
    virtual void reportGenericAnalyticEvent(const std::wstring& text) = 0;
    virtual void showGPUDriverOutdatedDialog(const std::wstring& message) = 0;
    virtual void postErrorMessage(const std::wstring& caption, const std::wstring& text) = 0;
    virtual void reportConnectionStreaming(const std::wstring& connectionId) = 0;
    virtual void updateStreamInfo(const std::string& country, const std::string& encoder) = 0;

    // The encoder policy's questions (see above).
    EncoderPolicyInstanceInfo describeInstance(IvraInstance*) override { return {}; }
    bool getBoolFeatureFlag(const char*, bool defaultValue) override { return defaultValue; }
};

}  // namespace Ivra::Video
