// Helpers of the interface tests: a private X server (and a tray host on it), fresh state folders, and
// waiting on the event loop.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace Ivra::UI::Test {

// Starts Xvfb on a free display and points DISPLAY at it; false when it cannot run.
bool StartPrivateXvfb(const QStringList& extraArguments = {});
void StopPrivateXvfb();
bool HaveDisplay();
// Starts a tray host (trayer) on the display; false when none can run. Stopped with the server.
bool StartTrayHost();
// IVRA_ROOT and IVRA_RUNTIME_DIR in new temporary folders.
void UseFreshRoots();
// Runs the event loop until the condition holds or the time is up; returns the condition.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000);
// Qt's messages (warnings and debug lines) since the last call.
QStringList TakeMessages();
void CaptureMessages();

}  // namespace Ivra::UI::Test
