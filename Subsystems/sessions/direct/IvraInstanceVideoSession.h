// The video port of a direct-mode device session: the pipeline of its display sends each frame as one
// direct-mode packet over the session's link. The session's display makes it with the pipeline and keeps
// it as long as the pipeline may call it.
#pragma once

#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"

class IvraInstanceVideoSession : public Ivra::Video::Ivra_VideoSession {
public:
    explicit IvraInstanceVideoSession(IvraInstance& instance) : m_instance(instance) {}

    IvraInstance* instance() override { return &m_instance; }
    bool isActiveWithDisplay() override;
    bool isActiveDirectSession() override;
    bool isActiveRDPSession() override;
    bool isPaused() override;
    // A direct-mode session's pointer travels in its frames: no turning, no limiter of its own.
    bool isLandscape() override { return false; }
    bool driverCaptureOption() override { return false; }
    // -1 when the session is no active direct-mode session (any more).
    int32_t sendDirectFrame(uint8_t* packet, int32_t length) override;
    // A remote-desktop stream goes through its connection delegate's port, not this one.
    void sendVideoData(const uint8_t*, int32_t, VideoCodec, uint64_t, int32_t, int32_t) override {}
    void setCursorHidden(int32_t) override {}
    // The display keeps its own mapping and size.
    void mapDisplay() override {}
    void setEncodedSize(int32_t, int32_t) override {}
    // Asked only of a remote-desktop session (whose delegate's port answers).
    std::wstring connectionId() override { return std::wstring(); }
    void outputOrigin(int32_t&, int32_t&) override {}
    int32_t virtualDisplayHeight() override { return 0; }
    bool sendCursorImageUpdate(const Ivra::Video::CursorImage&, int32_t, int32_t) override { return false; }
    bool updateCursorScale(int32_t, int32_t, bool) override { return false; }

private:
    IvraInstance& m_instance;
};
