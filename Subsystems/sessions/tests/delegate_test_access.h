// Tests look into a delegate (its display manager, its capture attempts) and put their own display
// managers, viewer windows, monitor lists and report period in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Subsystems/sessions/delegate/DXGIDisplayManager.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateViewerSession.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/delegate/Ivra_RDPConnectionMonitor.h"
#include "Subsystems/sessions/delegate/Ivra_RDPThumbnailGenerator.h"

struct DelegateTestAccess {
    using DisplayManagerFactory =
        std::function<std::unique_ptr<DXGIDisplayManager>(const std::wstring& name, int32_t output, int32_t adapter)>;

    // The current display manager (null while none captures).
    static DXGIDisplayManager* DisplayManager(const Ivra_MainAppConnectionDelegate& d) { return d.m_displayManager.get(); }
    // Capture attempts made since the delegate was made.
    static int CaptureAttempts(const Ivra_MainAppConnectionDelegate& d) { return d.m_captureAttempts.load(); }
    // The pause between capture attempts (500 ms unless a test shortens it).
    static void SetRetryDelay(Ivra_MainAppConnectionDelegate& d, int ms) { d.m_retryDelayMs = ms; }
    // Makes each display manager from now on (a failing one, or one that records what it was asked).
    static void SetDisplayManagerFactory(Ivra_MainAppConnectionDelegate& d, DisplayManagerFactory factory) {
        d.m_displayManagerFactory = std::move(factory);
    }
    // The viewer's input from now on goes to this sink, keys typed through this keymap (the delegate is
    // still the input's host: its session, settings and capture decide where and how).
    static void SetInputSink(Ivra_MainAppConnectionDelegate& d, Ivra::Input::InputSink* sink,
                             std::shared_ptr<Platform::input::Keymap> keymap) {
        d.m_input = std::make_unique<Ivra::Sessions::Ivra_RemoteInput>(d, sink, std::move(keymap));
    }
    // The session's virtual-display instance (extend); the test keeps it and takes it out again (null)
    // before the delegate goes.
    static void SetInstance(Ivra_MainAppConnectionDelegate& d, IvraInstance* instance) { d.m_instance = instance; }
    // What the delegate hands each viewer window for its input.
    static Ivra::Video::Viewer::Ivra_ViewerSession& ViewerSession(Ivra_MainAppConnectionDelegate& d) {
        return *d.m_viewerSession;
    }
    // What the audio capture device's thread hands the delegate.
    static void CapturedAudio(Ivra_MainAppConnectionDelegate& d, const void* samples, size_t bytes) {
        Ivra_MainAppConnectionDelegate::HandleCapturedAudio(samples, bytes, &d);
    }
};

struct ThumbnailGeneratorTestAccess {
    // Replaces the monitor list, as Generate would.
    static void SetRecords(Ivra_RDPThumbnailGenerator& g, std::vector<Ivra_MonitorRecord> records) {
        g.SetRecords(std::move(records));
    }
};

struct ConnectionMonitorTestAccess {
    // The pause between two reports (30 s unless a test shortens it); before Start.
    static void SetReportPeriod(Ivra_RDPConnectionMonitor& m, uint32_t ms) { m.m_reportPeriodMs = ms; }
};
