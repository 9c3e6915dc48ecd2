// The viewer role's parsers of what a host sends: the monitor list (a count, then records of a 20-byte
// header and a JPEG thumbnail) and the cursor image (PNG bytes), from any bytes.
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Ivra_MainAppConnectionDelegate* delegate = new Ivra_MainAppConnectionDelegate(nullptr, rds_test::SharedPorts().Ports());
    if (size < 4) return 0;
    uint32_t count = 0;
    std::memcpy(&count, data, 4);
    delegate->DisplayListReceived(count % 64, size > 4 ? data + 4 : nullptr, size - 4);
    delegate->UpdateCursorImage(data + 4, size - 4, 0, 0, 1920, 1080);
    return 0;
}
