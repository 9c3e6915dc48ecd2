// IvraWPDFilter as a driver library of ivra-devhost, on the machine's USB bus.
#include "IvraWPDFilter/WpdFilterHost.h"

extern "C" __attribute__((visibility("default"))) uint32_t IvraDriverEntry(const IvraDevHostApi* api,
                                                                           IvraDriverOps* ops) {
    return IvraWpdFilter::StartWpdFilter(api, ops, Platform::usb::LibusbBackend());
}
