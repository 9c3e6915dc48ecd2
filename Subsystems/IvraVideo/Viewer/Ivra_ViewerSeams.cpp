#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

#include <atomic>

namespace Ivra::Video::Viewer {

namespace {
std::atomic<Ivra_DesktopViewerHost*> g_host{nullptr};
std::atomic<Ivra_ViewerSession*> g_session{nullptr};
std::atomic<Ivra_ViewerUi*> g_ui{nullptr};
}  // namespace

void SetDesktopViewerHost(Ivra_DesktopViewerHost* host) { g_host = host; }
Ivra_DesktopViewerHost* GetDesktopViewerHost() { return g_host; }
void SetViewerSession(Ivra_ViewerSession* session) { g_session = session; }
Ivra_ViewerSession* GetViewerSession() { return g_session; }
void SetViewerUi(Ivra_ViewerUi* ui) { g_ui = ui; }
Ivra_ViewerUi* GetViewerUi() { return g_ui; }

}  // namespace Ivra::Video::Viewer
