#include "IvraDisplayQt/IvraProgramPorts.h"

#include "Subsystems/utility/Ivra_Log.h"

namespace {
const Ivra::Logger::UnitLog s_log{L"program"};
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
}  // namespace

IvraEnginePorts IvraProgramPorts::ports() {
    IvraEnginePorts p;
    p.listenerController = this;
    p.uiSignals = this;
    p.sessionNotices = this;
    // The sessions' displays are the engine's own (the X screen mirrored).
    return p;
}

void IvraProgramPorts::sendDeviceConnected(const std::wstring& id) {
    s_log.Normal("Device connected: %s", Narrow(id).c_str());
}
void IvraProgramPorts::sendConnectFailed(const std::wstring& id) { s_log.Normal("Connect failed: %s", Narrow(id).c_str()); }
void IvraProgramPorts::sendChangeInSeenDevice() { s_log.Detailed("The seen devices changed."); }
void IvraProgramPorts::showNotificationForNewAppleUSBConnection() { s_log.Normal("New Apple USB connection."); }
void IvraProgramPorts::showNotificationForNewAndroidUSBConnection() { s_log.Normal("New Android USB connection."); }
void IvraProgramPorts::showNotificationForAndroidUSBDebuggingDisabled() {
    s_log.Normal("Android USB debugging is disabled on the device.");
}
void IvraProgramPorts::showNotificationForConnectingTo(const std::string& name) {
    s_log.Normal("Connecting to %s.", name.c_str());
}
void IvraProgramPorts::showStylusHelpNotification(const std::wstring& image) {
    s_log.Detailed("Stylus help: %s", Narrow(image).c_str());
}
void IvraProgramPorts::ReportSwitchingConnection(bool toWireless) {
    s_log.Normal("The session moves to %s.", toWireless ? "Wi-Fi" : "USB");
}
void IvraProgramPorts::toUI_showAutoconnectOption(const std::string& uuid, bool show) {
    s_log.Detailed("Autoconnect option for %s: %s", uuid.c_str(), show ? "shown" : "hidden");
}
void IvraProgramPorts::sendDeviceConnectionErrorOccured() { s_log.Normal("A device connection error occurred."); }
void IvraProgramPorts::displayStarted(int32_t orientation, const std::wstring& id) {
    s_log.Normal("Display started for %s, orientation %d.", Narrow(id).c_str(), orientation);
}
void IvraProgramPorts::displayDisconnected(const std::wstring& id, bool) {
    s_log.Normal("Display disconnected: %s", Narrow(id).c_str());
}
