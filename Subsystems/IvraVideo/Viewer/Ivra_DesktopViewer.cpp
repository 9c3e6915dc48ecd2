#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"

#include <QGuiApplication>
#include <QScreen>

namespace Ivra::Video::Viewer {

Ivra_DesktopViewer::Ivra_DesktopViewer() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            m_screenWidth = s->geometry().width();
            m_screenHeight = s->geometry().height();
        }
    }
}

Ivra_DesktopViewer::~Ivra_DesktopViewer() = default;

void Ivra_DesktopViewer::Initialize(int32_t width, int32_t height, void* sessionEngine) {
    m_streamWidth = width;
    m_streamHeight = height;
    m_sessionEngine = sessionEngine;
}

bool Ivra_DesktopViewer::PresentPlanes(const Decoder::PicturePlanes&) { return false; }

bool Ivra_DesktopViewer::PresentHeldPicture(std::shared_ptr<Decoder::Ivra_HeldPicture>) { return false; }

bool Ivra_DesktopViewer::PresentDecodedFrame(void*, uint64_t) { return false; }

}  // namespace Ivra::Video::Viewer
