#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPresentPath.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <unistd.h>

#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video::Viewer {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_ViewerPresentPath"};
// What the OpenGL scene graph does with the decoder's pictures (Ivra_QtDesktopViewerQML::PresentPlanes).
constexpr char kPlanesInAShader[] = ": decoded planes uploaded as textures and converted in a shader";

// The renderer of a context made the way the scene graph would make it; empty when there is no OpenGL.
std::string ProbeRenderer() {
    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    std::string renderer = text ? text : "";
    context.doneCurrent();
    return renderer;
}

// Whether OpenGL could reach a GPU at all: a render node this user may open, and no request for the software
// rasteriser. Without one the rasteriser is the software one, and the probe (a context of it, a tenth of a
// second at start-up) is not needed to know it.
bool GpuReachable() {
    const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (soft && *soft && std::string(soft) != "0") return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) == 0 && access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

}  // namespace

bool IsSoftwareRenderer(const std::string& renderer) {
    std::string r = renderer;
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"}) {
        if (r.find(soft) != std::string::npos) return true;
    }
    return r.empty();
}

PresentPath ChoosePresentPath() {
    static std::once_flag once;
    static PresentPath chosen = PresentPath::OpenGL;
    std::call_once(once, [] {
        const char* asked = std::getenv("QT_QUICK_BACKEND");
        if (!asked || !*asked) asked = std::getenv("QMLSCENE_DEVICE");
        if (asked && *asked) {
            chosen = std::string(asked) == "software" ? PresentPath::SoftwareSceneGraph : PresentPath::OpenGL;
            s_log.Normal("Viewer presents through the %s scene graph, as QT_QUICK_BACKEND asks%s",
                         chosen == PresentPath::SoftwareSceneGraph ? "software" : "OpenGL",
                         chosen == PresentPath::SoftwareSceneGraph ? " (pictures converted to images on the CPU)"
                                                                   : kPlanesInAShader);
            return;
        }
        if (!QGuiApplication::instance()) {
            s_log.Normal("Viewer presents through the OpenGL scene graph (no application to look at OpenGL)%s",
                         kPlanesInAShader);
            return;
        }
        const bool gpu = GpuReachable();
        const std::string renderer = gpu ? ProbeRenderer() : std::string();
        if (IsSoftwareRenderer(renderer)) {
            QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
            // Once a window of the process has its scene graph, the request is ignored.
            if (QQuickWindow::sceneGraphBackend() == QLatin1String("software")) {
                chosen = PresentPath::SoftwareSceneGraph;
                s_log.Normal("Viewer presents through the software scene graph (OpenGL renderer: %s)",
                             !gpu ? "a software rasteriser, no GPU render node" : renderer.empty() ? "none" : renderer.c_str());
            } else {
                s_log.Normal("Viewer presents through the OpenGL scene graph: software rasteriser %s, but an "
                             "earlier window chose the scene graph%s",
                             renderer.empty() ? "(no OpenGL)" : renderer.c_str(), kPlanesInAShader);
            }
        } else {
            s_log.Normal("Viewer presents through the OpenGL scene graph (OpenGL renderer: %s)%s", renderer.c_str(),
                         kPlanesInAShader);
        }
    });
    return chosen;
}

void PresentUpdatesAtOnce() { ::setenv("QT_QPA_UPDATE_IDLE_TIME", "0", 0); }

}  // namespace Ivra::Video::Viewer
