// One incoming device web-socket frame: split, dispatched to a socket without a connection (every
// payload reader runs; nothing can be sent), and redacted for the log.
#include "Platform/debugout/tests/debugout_test_access.h"
#include "Subsystems/web/Ivra_DeviceWebSocket.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
class NullDelegate : public Ivra::Web::Ivra_IDevicePushDelegate {
public:
    void OnDeviceListReceived(const std::vector<IvraWebDevice>&) override {}
    void OnProxyJoinReceived(const IvraProxyRouteInfo&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The debugger output's text is made as always and then dropped: without a sink each line would first
    // read the process status to look for a debugger, which under the sanitizers costs milliseconds.
    static const bool quiet = [] {
        Platform::debugout::DebugOutTestAccess::SetSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string frame(reinterpret_cast<const char*>(data), size);
    (void)Ivra::Web::RedactTokens(frame);
    std::string command, argument, payload;
    if (!Ivra::Web::Ivra_DeviceWebSocket::ParseMessage(frame, command, argument, payload)) return 0;
    NullDelegate delegate;
    Ivra::Web::Ivra_DeviceWebSocket socket;
    socket.SetDeviceUUID("pc-uuid-1");
    socket.SetDevicePushDelegate(&delegate);
    socket.ProcessMessage(command, argument, payload);
    // The payload as each reader's input, whatever the command said.
    socket.ProcessMessage("DEVICES", argument, payload);
    socket.ProcessMessage("PROXYJOIN", argument, payload);
    socket.ProcessMessage("FTREPLY", argument, payload);
    socket.SetDevicePushDelegate(nullptr);
    return 0;
}
