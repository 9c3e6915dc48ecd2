// The direct-mode header and envelope parser: any bytes as a received header and ciphertext must be
// accepted or refused without reading outside the buffer, and anything wrapped unwraps to itself.
#include "Subsystems/sessions/direct/IvraDirectPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t key[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                    0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
    if (size < 16) return 0;
    IvraDirectHeader header;
    const bool accepted = IvraDirectPacket::readHeader(data, header);
    if (accepted && header.type == IvraDisplayDataTypeEncrypted && header.length <= size - 16) {
        std::vector<uint8_t> body(data + 16, data + 16 + header.length);
        IvraDirectHeader inner = header;
        if (IvraDirectPacket::decryptWithKey(key, inner, body.data())) {
            if (inner.length > header.length - 32 || !IvraDirectPacket::headerAccepted(inner)) abort();
        } else if (inner.type != 0xFFFFFFFFu) {
            abort();
        }
    }
    // Round trip of the input as an inner packet.
    std::vector<uint8_t> buffer(size + IvraDirectPacket::kEnvelopeRoom);
    std::memcpy(buffer.data(), data, size);
    IvraDirectPacket::writeHeader(buffer.data(), 1, header.type % 1001, 0, static_cast<uint32_t>(size - 16));
    std::vector<uint8_t> original(buffer.begin(), buffer.begin() + static_cast<long>(size));
    size_t length = size;
    if (IvraDirectPacket::encrypt(key, buffer.data(), buffer.size(), length, 0) == 0) abort();
    IvraDirectHeader outer;
    IvraDirectPacket::readHeader(buffer.data(), outer);
    if (!IvraDirectPacket::decryptWithKey(key, outer, buffer.data() + 16)) abort();
    if (outer.length != size - 16 || std::memcmp(buffer.data() + 16, original.data() + 16, size - 16) != 0) abort();
    return 0;
}
