// The device's answers in the handshakes: the input is everything a wired device sends (its record, its
// key text, its challenge answer), delivered over a socket pair to the wired handshake; the pieces (key
// text, challenge answer, device record) are also fed to their parsers directly.
#include "Subsystems/sessions/direct/DirectDeviceInfo.h"
#include "Subsystems/sessions/direct/IvraDirectHandshake.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;  // what a socket pair holds without a reader
    static IvraDirectTest::NoWaitClock clock;
    static IvraDirectTest::QuietListener* listener = [] {
        auto* quiet = new IvraDirectTest::QuietListener;
        quiet->services.clock = &clock;
        quiet->services.handshakeReadTimeoutMs = 50;
        quiet->start();
        return quiet;
    }();
    (void)listener;

    // The parsers alone.
    if (EVP_PKEY* key = IvraDirectHandshake::readPublicKey(reinterpret_cast<const char*>(data), size)) EVP_PKEY_free(key);
    if (size >= 16) {
        IvraDirectHeader header;
        IvraDirectPacket::readHeader(data, header);
        if (IvraDirectHandshake::challengeHeaderFits(header) && header.length <= size - 16) {
            std::vector<uint8_t> body(data + 16, data + 16 + header.length);
            static const uint8_t key[16] = {};
            IvraDirectHandshake::challengeAnswerMatches(key, header, body.data());
        }
    }
    if (size >= 200) {
        const DirectDeviceInfo info = DirectDeviceInfo::fromBytes(data);
        if (info.nameText().size() > 31 || info.addressText().size() > 31 || info.uuidText().size() > 119) abort();
    }

    // The whole wired handshake against a device that sends exactly these bytes and then hangs up.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    int big = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(pair[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    IvraManager::setWiredSocket(pair[0]);
    uint8_t key[16];
    IvraManager::wiredHandShake(key);
    IvraManager::setWiredSocket(-1);
    close(pair[0]);
    close(pair[1]);
    return 0;
}
