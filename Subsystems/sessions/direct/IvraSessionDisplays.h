// The two displays a direct-mode session streams: the X screen itself, captured and mirrored to the
// device (IvraMirrorSessionDisplay), or a virtual monitor of the device's size beside the real ones,
// plugged in, streamed and unplugged by the session's display controller (IvraExtendSessionDisplay).
// The engine makes one of them for every session; what happens to it is logged and, where an observer is
// given, told to it as well.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Subsystems/IvraVideo/IvraDisplayController.h"
#include "Subsystems/sessions/direct/IvraInstanceVideoSession.h"
#include "Subsystems/sessions/direct/IvraSessionDisplay.h"

class IvraDisplayServices;
class Ivra_VideoPipeline;
namespace Ivra::Video {
class Ivra_DuplicateDesktop;
}

// Optional: what a session's display went through, for a program that shows it (every call on the
// session's threads, returning at once).
class IvraSessionDisplayObserver {
public:
    virtual ~IvraSessionDisplayObserver() = default;
    // One line per step: "display started 1920x1080", "virtual monitor plugged in 1600x900+1920+0", ...
    virtual void displayEvent(const std::string& text) = 0;
    // A frame went out over the session's link.
    virtual void frameSent() {}
    // The virtual monitor's area of the X screen once it is plugged in, and its end.
    virtual void virtualMonitorPlugged(int32_t x, int32_t y, int32_t width, int32_t height) {
        (void)x, (void)y, (void)width, (void)height;
    }
    virtual void virtualMonitorUnplugged() {}
};

// The video port of a session's display: the session's own, and the observer's frame count.
class IvraObservedVideoSession final : public IvraInstanceVideoSession {
public:
    IvraObservedVideoSession(IvraInstance& instance, IvraSessionDisplayObserver* observer)
        : IvraInstanceVideoSession(instance), m_observer(observer) {}
    int32_t sendDirectFrame(uint8_t* packet, int32_t length) override;

private:
    IvraSessionDisplayObserver* m_observer;
};

// The whole X screen, captured and encoded at 30 frames a second.
class IvraMirrorSessionDisplay final : public IvraSessionDisplay {
public:
    IvraMirrorSessionDisplay(IvraInstance* instance, Ivra::Video::Ivra_VideoProgram& program,
                             IvraSessionDisplayObserver* observer = nullptr);
    ~IvraMirrorSessionDisplay() override;

    bool isMirrored() override { return true; }
    void changeBitrate(int32_t bitRate) override;
    void setNativeResolution(int32_t width, int32_t height, double scale) override;
    bool setDisplayOrientation(int32_t) override { return true; }
    void setStreamingEnabled(bool) override {}
    void setHardwareCursorEnabled(bool) override {}
    void startDisplay(bool restart) override;
    void stopDisplay() override;
    void forceMirror() override {}
    void forceUnmirror() override {}
    void restartEncoder() override;
    bool setPrimaryMonitorResolutionToNative(bool) override { return false; }  // the whole screen is streamed as it is
    Ivra::Input::DirectDisplayView directDisplayView() override;
    Ivra::Input::VirtualScreenRect virtualScreenRect() override;
    Ivra::Video::Ivra_EncoderPipeline* videoPipeline() override;
    void setQualityIndex(int32_t index) override;

private:
    void event(const std::string& text);

    Ivra::Video::Ivra_VideoProgram& m_program;  // the engine's
    IvraSessionDisplayObserver* m_observer;
    IvraObservedVideoSession m_video;  // outlives the pipeline: the capturer ends with stopDisplay
    std::mutex m_lock;
    Ivra::Video::Ivra_DuplicateDesktop* m_capturer = nullptr;
    Ivra_VideoPipeline* m_pipeline = nullptr;  // the capturer's once attached
    int32_t m_bitRate = -1;
    int32_t m_width = 0, m_height = 0;
    std::string m_native;
};

// A virtual monitor of the device's size beside the real ones. When the driver refuses to plug it in (the
// X screen has no room for it), the session mirrors the screen instead until it stops.
class IvraExtendSessionDisplay final : public IvraSessionDisplay {
public:
    IvraExtendSessionDisplay(IvraInstance* instance, IvraDisplayServices& services,
                             IvraSessionDisplayObserver* observer = nullptr);
    ~IvraExtendSessionDisplay() override;

    bool isMirrored() override;
    void changeBitrate(int32_t bitRate) override;
    void setNativeResolution(int32_t width, int32_t height, double scale) override;
    bool setDisplayOrientation(int32_t orientation) override;
    void setStreamingEnabled(bool enabled) override { m_controller.setStreamingEnabled(enabled); }
    void setHardwareCursorEnabled(bool enabled) override { m_controller.setHardwareCursorEnabled(enabled); }
    void startDisplay(bool restart) override;
    void stopDisplay() override;
    void forceMirror() override { m_controller.forceMirror(); }
    void forceUnmirror() override { m_controller.forceUnmirror(); }
    void restartEncoder() override;
    bool setPrimaryMonitorResolutionToNative(bool native) override;
    Ivra::Input::DirectDisplayView directDisplayView() override;
    Ivra::Input::VirtualScreenRect virtualScreenRect() override;
    Ivra::Video::Ivra_EncoderPipeline* videoPipeline() override;
    void updateForResolutionChange() override { m_controller.updateForResolutionChange(); }
    uint32_t virtualMonitorTargetId() override;
    std::vector<std::wstring> resolutionOptions(std::string* key) override;
    void setResolutionIndex(int32_t index) override;
    bool setRefreshRate(int32_t hz) override;
    void setFrameLimiter(bool on) override { m_controller.imageSource().SetFrameLimiter(on); }
    void setQualityIndex(int32_t index) override;
    bool setDpiScaling(int32_t percent) override;
    bool dpiLimits(int32_t& lowest, int32_t& highest, int32_t& current, int32_t& recommended) override;
    bool showOrientationCue() override { return m_controller.showOrientationCue(); }

    // The virtual monitor's area of the X screen (the attached device that describes itself as the
    // program's virtual display); false when none is on the desktop.
    static bool VirtualMonitorArea(int32_t* x, int32_t* y, int32_t* width, int32_t* height);

private:
    void event(const std::string& text);

    IvraInstance* m_instance;
    IvraDisplayServices& m_services;  // the engine's
    IvraSessionDisplayObserver* m_observer;
    IvraObservedVideoSession m_video;  // the controller's image loop streams to it; it ends before this
    IvraDisplayController m_controller;
    std::mutex m_lock;
    bool m_started = false;
    int32_t m_x = 0, m_y = 0, m_width = 0, m_height = 0;
    std::string m_native;
    std::unique_ptr<IvraMirrorSessionDisplay> m_mirror;  // the screen, while no virtual monitor could be made
};
