// What the video pipeline, the capturer and the cursor pipeline need of the layers above them: the device
// session (IvraInstance, its direct-mode link, its connection delegate, its display controller), the
// session manager and the main object. Those layers install the hooks once; tests install recording ones.
// An unset hook answers false, 0 or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_VideoTypes.h"

class IvraInstance;  // a device session (sessions layer)

namespace Ivra::Video {

// A pointer image: top-down 32-bit B, G, R, A pixels (straight alpha), width x 4 bytes per row.
struct CursorImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bgra;
};

struct Ivra_VideoSessionHooks {
    // IvraInstance tests and flags.
    std::function<bool(IvraInstance*)> isActiveWithDisplay;
    std::function<bool(IvraInstance*)> isActiveDirectSession;
    std::function<bool(IvraInstance*)> isActiveRDPSession;
    std::function<bool(IvraInstance*)> isPaused;     // the output-paused flag
    std::function<bool(IvraInstance*)> isLandscape;  // the session's virtual display is in landscape
    // IvraInstance::getDriverCaptureOption: the 27 ms frame limiter of the virtual monitor's reader.
    std::function<bool(IvraInstance*)> getDriverCaptureOption;
    // IvraDirect::sendFrame: sends one complete packet before it returns; room for the envelope lies behind.
    std::function<int32_t(IvraInstance*, uint8_t* packet, int32_t length)> sendDirectFrame;
    // Ivra_MainAppConnectionDelegate::sendVideoData.
    std::function<void(IvraInstance*, const uint8_t* data, int32_t length, VideoCodec codec, uint64_t captureMs)>
        sendVideoData;
    // The delegate's pointer-hidden state.
    std::function<void(IvraInstance*, int32_t hidden)> setCursorHidden;
    // IvraDisplayController::mapDisplay and ::setEncodedSize.
    std::function<void(IvraInstance*)> mapDisplay;
    std::function<void(IvraInstance*, int32_t width, int32_t height)> setEncodedSize;
    // The connection id text of the session's delegate.
    std::function<std::wstring(IvraInstance*)> connectionId;
    // Cursor senders of the delegate and what the cursor pipeline reads.
    std::function<void(IvraInstance*, int32_t& left, int32_t& top)> outputOrigin;
    std::function<int32_t(IvraInstance*)> virtualDisplayHeight;
    std::function<bool(IvraInstance*, const CursorImage& image, int32_t hotX, int32_t hotY)> sendCursorImageUpdate;
    std::function<bool(IvraInstance*, int32_t x, int32_t y, bool visible)> updateCursorScale;

    // Session manager (IvraRDP) and display topology.
    std::function<bool()> rdpIsConnected;
    std::function<void()> rdpRestartStream;
    std::function<bool()> isConfigurationMirrored;

    // Main object (IvraDisplayQt) and the settings store. Each returns at once: a dialog is only posted.
    std::function<void(const std::wstring& text)> reportGenericAnalyticEvent;
    std::function<void(const std::wstring& message)> showGPUDriverOutdatedDialog;
    std::function<void(const std::wstring& caption, const std::wstring& text)> postErrorMessage;
    std::function<void(const std::wstring& connectionId)> reportConnectionStreaming;
    std::function<void(const char* key, const std::string& value)> setMainSetting;
    std::function<void(const std::string& country, const std::string& encoder)> updateStreamInfo;
    std::function<bool()> mainObjectExists;
};

void SetVideoSessionHooks(Ivra_VideoSessionHooks hooks);
// The hooks in force; a replaced set stays alive for those who still hold it.
std::shared_ptr<const Ivra_VideoSessionHooks> GetVideoSessionHooks();

}  // namespace Ivra::Video
