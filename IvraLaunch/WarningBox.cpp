// The launcher's message box: a Qt warning box above all other windows, which waits for the user.
// Qt's headers come before Xlib's, whose macros they cannot take.
#include <QApplication>
#include <QMessageBox>

#include "IvraLaunch/LinuxLauncherSystem.h"
#include "Platform/x11/x11.h"

namespace IvraLaunch {

bool ShowWarningBox(const std::string& title, const std::string& text) {
    // Qt gives up the process when it cannot reach a display: look first.
    Display* display = Platform::x11::OpenDisplay(false);
    if (!display) return false;
    Platform::x11::CloseDisplay(display);
    int argc = 1;
    char name[] = "ivra-launch";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return true;
}

}  // namespace IvraLaunch
