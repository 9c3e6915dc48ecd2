// The program's viewer for the sessions' viewer role: each window is a decode pipeline presenting into the
// Qt Quick desktop viewer. The factory is made with the viewer's three ports, which outlive it and every
// window it makes.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <memory>
#include <mutex>

#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"
#include "Subsystems/sessions/delegate/Ivra_ViewerPort.h"

namespace Ivra::Video::Decoder {
class Ivra_VideoDecodePipeline;
}
namespace Ivra::Video::Viewer {
class Ivra_QtDesktopViewerQML;
}

class IvraQtViewerFactory;
class IvraQtViewerWindow;
class QImage;

// Where the windows' remote cursor goes, and who learns of each window's making and end (the program's
// controller). Told of a window before its first picture and of its end before its viewer goes; the
// cursor calls come on the session's threads.
class IvraQtViewerRoute {
public:
    virtual ~IvraQtViewerRoute() = default;
    virtual void windowMade(IvraQtViewerWindow& window, const std::wstring& connectionId) = 0;
    virtual void windowGone(IvraQtViewerWindow& window) = 0;
    // Each answers whether it took the cursor; when not, the window shows it itself.
    virtual bool cursorPosition(IvraQtViewerWindow& window, double x, double y, bool hidden) = 0;
    // A copy of the peer's cursor image (straight-alpha ARGB32).
    virtual bool cursorImage(IvraQtViewerWindow& window, const QImage& image, int hotX, int hotY, int sourceWidth,
                             int sourceHeight) = 0;
};

class IvraQtViewerWindow final : public Ivra_ViewerWindow {
public:
    ~IvraQtViewerWindow() override;

    bool configureStream(int32_t width, int32_t height, int32_t codec) override;
    void show() override;
    void presentFrame(const uint8_t* bytes, size_t length, uint64_t frameNumber) override;
    void setCursorPosition(double x, double y, bool hidden) override;
    void setCursorImage(const Ivra_Bitmap& image, uint32_t hotX, uint32_t hotY, uint32_t sourceWidth,
                        uint32_t sourceHeight) override;
    void showSecureDesktopLock() override;
    void showProtectedContentWarning() override;

    Ivra::Video::Viewer::Ivra_QtDesktopViewerQML& viewer() { return *m_viewer; }
    // Null before the stream's first configuration.
    Ivra::Video::Decoder::Ivra_VideoDecodePipeline* pipeline() { return m_pipeline.get(); }

private:
    friend class IvraQtViewerFactory;
    IvraQtViewerWindow(IvraQtViewerFactory& factory, std::unique_ptr<Ivra::Video::Viewer::Ivra_QtDesktopViewerQML> viewer);

    IvraQtViewerFactory& m_factory;
    std::shared_ptr<std::atomic<bool>> m_alive;  // for the cursor images queued to the GUI thread
    std::unique_ptr<Ivra::Video::Viewer::Ivra_QtDesktopViewerQML> m_viewer;
    std::unique_ptr<Ivra::Video::Decoder::Ivra_VideoDecodePipeline> m_pipeline;  // deleted first
};

class IvraQtViewerFactory final : public Ivra_ViewerFactory {
public:
    // sessionEngine: what each viewer is initialised with (the session manager); may be null. Each window's
    // input goes out through the session its delegate hands to createViewer.
    // route: none, each window shows its cursor itself.
    IvraQtViewerFactory(Ivra::Video::Viewer::Ivra_DesktopViewerHost& host, Ivra::Video::Viewer::Ivra_ViewerUi& ui,
                        IvraQtViewerRoute* route = nullptr, void* sessionEngine = nullptr);
    ~IvraQtViewerFactory() override;

    std::unique_ptr<Ivra_ViewerWindow> createViewer(float aspectRatio, const std::wstring& connectionId,
                                                    Ivra::Video::Viewer::Ivra_ViewerSession& session) override;

    // Runs f with the window that exists now (null when none), while it cannot go away.
    void withCurrentWindow(const std::function<void(IvraQtViewerWindow*)>& f);

private:
    friend class IvraQtViewerWindow;
    void windowGone(IvraQtViewerWindow* window);

    Ivra::Video::Viewer::Ivra_DesktopViewerHost& m_host;
    Ivra::Video::Viewer::Ivra_ViewerUi& m_ui;
    IvraQtViewerRoute* m_route;
    void* m_sessionEngine;
    std::recursive_mutex m_lock;
    IvraQtViewerWindow* m_current = nullptr;
};
