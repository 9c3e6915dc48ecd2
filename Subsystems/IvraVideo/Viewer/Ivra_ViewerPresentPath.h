// How the viewer's window presents its pictures, chosen by what the machine's OpenGL is: a software
// rasteriser (or none) presents through Qt Quick's software scene graph, which blits the picture into the
// window's shared-memory backing store; a hardware OpenGL keeps the OpenGL scene graph, whose video output
// takes the decoder's planes as textures and converts their colours in its shader. The window, its input
// and its overlays are the same QML either way.
#pragma once

#include <string>

namespace Ivra::Video::Viewer {

enum class PresentPath { SoftwareSceneGraph, OpenGL };

// Whether an OpenGL renderer string names a software rasteriser.
bool IsSoftwareRenderer(const std::string& renderer);

// Chooses once per process and logs the choice once. It takes effect only before the process's first Qt
// Quick window (the scene graph backend is fixed then), so a program calls it early; a choice made by
// QT_QUICK_BACKEND is kept. Needs the QGuiApplication.
PresentPath ChoosePresentPath();

// A window's update request is served at the next turn of the event loop instead of after Qt's 5 ms
// of coalescing, so a picture is drawn as soon as it arrived. Qt reads the setting at the process's
// first update request: a program calls this before it makes its QGuiApplication. A value given in
// QT_QPA_UPDATE_IDLE_TIME is kept.
void PresentUpdatesAtOnce();

}  // namespace Ivra::Video::Viewer
