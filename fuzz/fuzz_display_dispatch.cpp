// The display driver's control dispatcher with arbitrary codes, records and output sizes. No X server is
// reached (monitors cannot arrive), so every request runs through the record checks and the adapter.
#include "IvraDisplayDriver/IddAdapter.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint32_t kCodes[] = {
    IvraDisplay::IOCTL_IDD_INIT_CPU_COPY,           IvraDisplay::IOCTL_IDD_UNPLUG_MONITOR,
    IvraDisplay::IOCTL_IDD_GET_FRAME_STATUS,        IvraDisplay::IOCTL_IDD_GET_FRAME_DATA,
    IvraDisplay::IOCTL_IDD_SET_FRAME_OPTION,        IvraDisplay::IOCTL_IDD_GET_SHARED_SURFACE,
    IvraDisplay::IOCTL_IDD_RELEASE_FRAME_RESOURCES, IvraDisplay::IOCTL_IDD_INIT_SHARED_SURFACE,
    IvraDisplay::IOCTL_IDD_GET_VERSION,             IvraDisplay::IOCTL_IDD_SET_RENDER_ADAPTER,
    IvraDisplay::IOCTL_IDD_ENABLE_HARDWARE_CURSOR,  IvraDisplay::IOCTL_IDD_QUERY_CURSOR,
    IvraDisplay::IOCTL_IDD_SET_REENCODE_FRAME_COUNT, IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR,
    IvraDisplay::IOCTL_IDD_SET_MAX_MONITORS,        IvraDisplay::IOCTL_IDD_GET_MONITOR_TARGET,
    0x22000C, 0x220018,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool added = [] {
        unsetenv("DISPLAY");
        return IvraDisplay::IvraDisplayDeviceAdd(nullptr) == IvraDisplay::STATUS_SUCCESS;
    }();
    if (!added || size < 3) return 0;
    // Each request: one byte code selector, two bytes output size (little-endian), one byte input length.
    size_t at = 0;
    while (at + 4 <= size) {
        const uint32_t code = kCodes[data[at] % (sizeof kCodes / sizeof kCodes[0])];
        uint32_t outSize = data[at + 1] | (data[at + 2] << 8);
        if (data[at] & 0x80) outSize = sizeof(IvraDisplay::IddCursorInfo) - 1 + (outSize & 3);
        const size_t inSize = std::min<size_t>(data[at + 3], size - at - 4);
        at += 4;
        std::vector<uint8_t> in(data + at, data + at + inSize);
        at += inSize;
        std::vector<uint8_t> out(outSize);
        IvraDisplay::IddRequest r;
        r.code = code;
        r.in = in.empty() ? nullptr : in.data();
        r.inSize = static_cast<uint32_t>(in.size());
        r.out = out.empty() ? nullptr : out.data();
        r.outSize = outSize;
        IvraDisplay::IvraDisplayDeviceIoControl(r);
        if (r.bytesWritten > r.outSize) abort();
    }
    return 0;
}
