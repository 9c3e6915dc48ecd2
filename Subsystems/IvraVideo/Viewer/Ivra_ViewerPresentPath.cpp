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
#include <mutex>

#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video::Viewer {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_ViewerPresentPath"};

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
            s_log.Normal("Viewer presents through the %s scene graph, as QT_QUICK_BACKEND asks",
                         chosen == PresentPath::SoftwareSceneGraph ? "software" : "OpenGL");
            return;
        }
        if (!QGuiApplication::instance()) {
            s_log.Normal("Viewer presents through the OpenGL scene graph (no application to look at OpenGL)");
            return;
        }
        const std::string renderer = ProbeRenderer();
        if (IsSoftwareRenderer(renderer)) {
            QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
            // Once a window of the process has its scene graph, the request is ignored.
            if (QQuickWindow::sceneGraphBackend() == QLatin1String("software")) {
                chosen = PresentPath::SoftwareSceneGraph;
                s_log.Normal("Viewer presents through the software scene graph (OpenGL renderer: %s)",
                             renderer.empty() ? "none" : renderer.c_str());
            } else {
                s_log.Normal("Viewer presents through the OpenGL scene graph: software rasteriser %s, but an "
                             "earlier window chose the scene graph",
                             renderer.empty() ? "(no OpenGL)" : renderer.c_str());
            }
        } else {
            s_log.Normal("Viewer presents through the OpenGL scene graph (OpenGL renderer: %s)", renderer.c_str());
        }
    });
    return chosen;
}

}  // namespace Ivra::Video::Viewer
