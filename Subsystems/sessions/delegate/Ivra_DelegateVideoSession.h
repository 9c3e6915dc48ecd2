// The video port of one network instance of a connection delegate: the pipeline that streams the
// delegate's monitor hands its frames and pointer here, and they go to the delegate's host connection.
// The delegate makes one when it makes the instance and ends it with the instance, after the display
// manager has taken it off the pipeline.
#pragma once

#include <atomic>

#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"

class Ivra_MainAppConnectionDelegate;

class Ivra_DelegateVideoSession final : public Ivra::Video::Ivra_VideoSession {
public:
    Ivra_DelegateVideoSession(Ivra_MainAppConnectionDelegate& delegate, IvraInstance* instance)
        : m_delegate(delegate), m_instance(instance) {}

    void setPaused(bool paused) { m_paused.store(paused); }

    IvraInstance* instance() override { return m_instance; }
    // A remote-desktop session with the display it streams.
    bool isActiveWithDisplay() override { return true; }
    bool isActiveDirectSession() override { return false; }
    bool isActiveRDPSession() override { return true; }
    bool isPaused() override { return m_paused.load(); }
    // A session of a real monitor has no virtual display to turn: its pointer is always upright.
    bool isLandscape() override { return true; }
    bool driverCaptureOption() override { return false; }
    int32_t sendDirectFrame(uint8_t*, int32_t) override { return -1; }
    void sendVideoData(const uint8_t* data, int32_t length, VideoCodec codec, uint64_t captureMs, int32_t width,
                       int32_t height) override;
    void setCursorHidden(int32_t hidden) override;
    // The display controller's calls: a real monitor has none.
    void mapDisplay() override {}
    void setEncodedSize(int32_t, int32_t) override {}
    std::wstring connectionId() override;
    // The pointer's records are in desktop coordinates already.
    void outputOrigin(int32_t&, int32_t&) override {}
    int32_t virtualDisplayHeight() override { return 0; }
    bool sendCursorImageUpdate(const Ivra::Video::CursorImage& image, int32_t hotX, int32_t hotY) override;
    bool updateCursorScale(int32_t x, int32_t y, bool visible) override;

private:
    Ivra_MainAppConnectionDelegate& m_delegate;
    IvraInstance* const m_instance;
    std::atomic<bool> m_paused{false};
};
