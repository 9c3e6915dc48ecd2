// IvraWPDFilter for the tests: the driver library of the driver host on a bus kept as files in the
// folder named by the host parameter "usb-sim".
#include "IvraWPDFilter/WpdFilterHost.h"
#include "IvraWPDFilter/tests/sim_usb_bus.h"

#include <memory>

extern "C" __attribute__((visibility("default"))) uint32_t IvraDriverEntry(const IvraDevHostApi* api,
                                                                           IvraDriverOps* ops) {
    const char* folder = api->Parameter(api->host, "usb-sim");
    if (!folder) return 0xC000000Du;
    // The bus lives as long as the library: the host unloads the driver before it unloads us.
    static std::unique_ptr<wpdfilter_test::FolderBus> bus;
    bus = std::make_unique<wpdfilter_test::FolderBus>(folder);
    return IvraWpdFilter::StartWpdFilter(api, ops, bus.get());
}
