// Tests reach into a viewer window where no port shows what they check.
#pragma once

#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPlaneFrames.h"

namespace Ivra::Video::Viewer {

struct QtDesktopViewerTestAccess {
    // What the screen's geometry signal does when the local display changes size.
    static void DisplayChanged(Ivra_QtDesktopViewerQML& viewer, int width, int height) {
        viewer.OnDisplayChange(width, height);
    }
    // The picture the window shows now.
    static QImage ShownPicture(const Ivra_QtDesktopViewerQML& viewer) {
        const QImage* shown = viewer.m_images[(viewer.m_ringIndex + viewer.kRingSize - 1) % viewer.kRingSize];
        return shown ? *shown : QImage();
    }
    // Picture-sized buffers the window's planes took so far.
    static uint64_t PlaneBuffersMade(const Ivra_QtDesktopViewerQML& viewer) { return viewer.m_planeFrames->BuffersMade(); }
};

}  // namespace Ivra::Video::Viewer
