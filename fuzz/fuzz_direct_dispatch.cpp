// The dispatch of the device's packets: any type with any payload (as the receive thread hands it over,
// the header's length matching the bytes) is handled or ignored without reading outside the payload.
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

IvraDirect* link() {
    static IvraDirectTest::NullSink sink;
    static IvraDirectTest::NoWaitClock clock;
    static IvraDirectTest::NoticesDouble notices;
    static IvraInstanceServices s = [] {
        IvraInstanceServices services;
        services.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return new IvraDirectTest::FixedDisplay(false); };
        services.notices = &notices;
        services.inputSink = &sink;
        services.clock = &clock;
        services.orientationSettleMs = 0;
        return services;
    }();
    static IvraInstance* instance = new IvraInstance(s, 7);  // no socket slot is open: the link's threads end at once
    return instance->link();
}

const uint32_t kTypes[] = {103, 108, 109, 110, 111, 112, 113, 115, 133, 134, 135, 136, 137, 138, 142,
                           143, 144, 146, 148, 151, 156, 157, 158, 195, 196, 201, 999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    IvraDirectHeader header;
    header.type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    header.version = data[1] % 5;
    header.parameter = data[1] >> 4;
    // The payload in a buffer of its own size, so that a read past it is caught.
    std::vector<uint8_t> payload(data + 2, data + size);
    header.length = static_cast<uint32_t>(payload.size());
    link()->processPacket(header, payload.empty() ? nullptr : payload.data());
    return 0;
}
