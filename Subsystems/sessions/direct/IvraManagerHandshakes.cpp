// The wired and Wi-Fi handshakes that agree a session key with a companion device, and the test by which a
// second link proves the running session's key.
#include "Subsystems/sessions/direct/IvraDirectHandshake.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <vector>

using namespace IvraDirectHandshake;

namespace IvraManager {
// Shared with the listener's own unit.
IvraManagerClock& clock();
}  // namespace IvraManager

namespace {

const Ivra::Logger::UnitLog kLog(L"ivramgr");

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, KeyFree>;

uint32_t readTimeout() { return IvraManager::services().handshakeReadTimeoutMs; }

void removeFromKnownDevices(const DirectDeviceInfo& device) {
    const auto& fn = IvraManager::services().removeKnownDevice;
    if (fn) fn(device.uuidText());
}

void showAutoconnectOption(const DirectDeviceInfo& device) {
    if (IvraUiSignalsInterface* ui = IvraManager::services().uiSignals) ui->toUI_showAutoconnectOption(device.uuidText(), false);
}

enum class KeyExchange { Agreed, NoAnswer, Mismatch };

// Sends the RSA-wrapped key (type 163) and checks the device's answer. The key is left in the buffer only
// when the exchange is agreed.
KeyExchange exchangeKey(int socket, EVP_PKEY* publicKey, const IvraDirectHeader& deviceHeader,
                        uint8_t sessionKey[16]) {
    if (RAND_bytes(sessionKey, 16) != 1) {
        OPENSSL_cleanse(sessionKey, 16);
        return KeyExchange::NoAnswer;
    }
    std::vector<uint8_t> packet;
    if (!buildSessionKeyPacket(publicKey, deviceHeader, sessionKey, packet) ||
        !sendAll(socket, packet.data(), packet.size())) {
        OPENSSL_cleanse(sessionKey, 16);
        return KeyExchange::NoAnswer;
    }
    IvraManager::clock().sleepMs(100);

    uint8_t raw[16];
    IvraDirectHeader answer;
    if (readFully(socket, raw, sizeof raw, readTimeout()) != sizeof raw) {
        OPENSSL_cleanse(sessionKey, 16);
        return KeyExchange::NoAnswer;
    }
    bool matched = false;
    if (IvraDirectPacket::readHeader(raw, answer) && challengeHeaderFits(answer)) {
        uint8_t body[IvraManager::kMaxChallengeAnswerLength];
        if (readFully(socket, body, answer.length, readTimeout()) == answer.length)
            matched = challengeAnswerMatches(sessionKey, answer, body);
    } else {
        kLog.Normal("  Answer to the session key refused: type %u, length %u.", answer.type, answer.length);
    }
    if (!matched) {
        OPENSSL_cleanse(sessionKey, 16);
        return KeyExchange::Mismatch;
    }
    return KeyExchange::Agreed;
}

// Reads the answer to a connect request: its header and the key text it announces. Null when the answer
// holds no RSA key (the reason in *why); the header goes to `header`.
PublicKey readKeyAnswer(int socket, IvraDirectHeader& header, bool* gotHeader) {
    uint8_t raw[16];
    int error = 0;
    const size_t got = readFully(socket, raw, sizeof raw, readTimeout(), &error);
    kLog.Detailed("  recv %d bytes, localErrno = %d", static_cast<int>(got), error);
    *gotHeader = got == sizeof raw;
    if (!*gotHeader) return nullptr;
    IvraDirectPacket::readHeader(raw, header);
    if (header.type != IvraDisplayDataTypeConnectReply || header.length > IvraManager::kMaxKeyTextLength) {
        kLog.Normal("  Key answer refused: type %u, length %u.", header.type, header.length);
        // Keep the stream in step when the device announced a body we can skip.
        if (header.length <= IvraDirectPacket::kMaxPayloadLength) discard(socket, header.length, readTimeout());
        return nullptr;
    }
    std::vector<char> text(header.length + 1, '\0');
    if (readFully(socket, text.data(), header.length, readTimeout()) != header.length) return nullptr;
    return PublicKey(readPublicKey(text.data(), header.length));
}

}  // namespace

namespace IvraManager {

bool wiredHandShake(uint8_t sessionKey[16]) {
    kLog.Normal("IvraManager::wiredHandShake");
    OPENSSL_cleanse(sessionKey, 16);
    const int socket = wiredSocket();
    if (socket == -1) {
        kLog.Normal("  Not encrypted 4");
        return false;
    }
    uint8_t request[32];
    buildConnectRequest(request, 2, IvraDisplayNameRequestExtendedPacket);
    sendAll(socket, request, sizeof request);
    kLog.Detailed("wiredHandshake:  Sending IvraDisplayNameRequestExtendedPacket");
    clock().sleepMs(100);

    kLog.Detailed("wiredHandshake:  Receiving response packet header.");
    uint8_t raw[16];
    if (readFully(socket, raw, sizeof raw, readTimeout()) != sizeof raw) {
        kLog.Normal("  Not encrypted 3");
        return false;
    }
    IvraDirectHeader header;
    IvraDirectPacket::readHeader(raw, header);
    kLog.Detailed("wiredHandshake:  Receiving response packet data.");
    // The answer must carry a whole record, and not an envelope (no key exists yet).
    if (header.type == IvraDisplayDataTypeEncrypted || header.length < DirectDeviceInfo::kSize ||
        header.length > IvraDirectPacket::kMaxPayloadLength) {
        kLog.Normal("  Not encrypted 2");
        return false;
    }
    uint8_t record[DirectDeviceInfo::kSize];
    if (readFully(socket, record, sizeof record, readTimeout()) != sizeof record ||
        !discard(socket, header.length - sizeof record, readTimeout())) {
        kLog.Normal("  Not encrypted 2");
        return false;
    }
    const DirectDeviceInfo device = DirectDeviceInfo::fromBytes(record);
    setCurrentDeviceRecord(device);
    if (!device.isCompanionDevice()) {
        kLog.Normal("  Not encrypted 1");
        return false;
    }

    kLog.Normal("  wasn't in knownDeviceList");
    buildConnectRequest(request, 2, IvraDisplayDataTypeIvraRequestConnect);
    sendAll(socket, request, sizeof request);
    kLog.Normal("  sending connection request.");
    clock().sleepMs(100);

    bool gotHeader = false;
    IvraDirectHeader keyHeader;
    PublicKey publicKey = readKeyAnswer(socket, keyHeader, &gotHeader);
    if (!gotHeader) {
        kLog.Normal("  recv size mismatch, assuming not encrupted.");
        return false;
    }
    if (wifiEnabled()) showAutoconnectOption(device);
    if (wiredSocket() == -1) {
        kLog.Normal("  Not encrypted 8");
        return false;
    }
    if (!publicKey) {
        kLog.Normal("  Not encrypted 6");
        return false;
    }
    const KeyExchange result = exchangeKey(socket, publicKey.get(), keyHeader, sessionKey);
    publicKey.reset();
    if (result == KeyExchange::NoAnswer) {
        kLog.Normal("  Not encrypted 7");
        return false;
    }
    kLog.Normal("  Checking encryption challenge response.");
    if (result == KeyExchange::Agreed) {
        kLog.Normal("Wired handshake success.");
        return true;
    }
    removeFromKnownDevices(device);
    return false;
}

bool handShake(uint8_t sessionKey[16]) {
    kLog.Normal("IvraManager::handShake");
    OPENSSL_cleanse(sessionKey, 16);
    DirectDeviceInfo device = getConnectedDeviceInfo();
    if (!connectNow()) {
        addSendDeviceItem(device);
        return false;
    }
    setConnectNow(false);
    auto fail = [] {
        if (IvraControllerInterface* c = services().controller) c->sendConnectFailed(L"");
        return false;
    };
    int socket = temporaryWirelessSocket();
    if (socket == -1) {
        socket = services().startTCPSocket ? services().startTCPSocket() : startTCPSocket();
        if (socket != -1) setTemporaryWirelessSocket(socket);
    }
    if (socket == -1) return fail();

    const int waiting = pendingBytes(socket);
    if (waiting > 0) {
        kLog.Normal("Reading %d bytes off existing socket to clear receive buffer", waiting);
        std::vector<uint8_t> scratch(static_cast<size_t>(waiting));
        recv(socket, scratch.data(), scratch.size(), MSG_DONTWAIT);
    }

    uint8_t request[32];
    buildConnectRequest(request, 1, IvraDisplayDataTypeIvraRequestConnect);
    sendAll(socket, request, sizeof request);
    clock().sleepMs(100);

    bool gotHeader = false;
    IvraDirectHeader keyHeader;
    PublicKey publicKey = readKeyAnswer(socket, keyHeader, &gotHeader);
    if (!gotHeader || keyHeader.type != IvraDisplayDataTypeConnectReply) {
        kLog.Normal("Unexpected response to IvraDisplayDataTypeIvraRequestConnect packet. Expected header type %d but got %d",
                    static_cast<int>(IvraDisplayDataTypeConnectReply),
                    gotHeader ? static_cast<int>(keyHeader.type) : 0);
        return fail();
    }
    if (!cancelRequested()) showAutoconnectOption(device);
    if (!publicKey) return fail();
    if (temporaryWirelessSocket() == -1) return fail();
    if (!cancelRequested())
        if (IvraControllerInterface* c = services().controller) c->showNotificationForConnectingTo(device.nameText());

    const KeyExchange result = exchangeKey(socket, publicKey.get(), keyHeader, sessionKey);
    publicKey.reset();
    if (result == KeyExchange::Agreed) {
        kLog.Normal("Handshake success.");
        return true;
    }
    if (result == KeyExchange::Mismatch) removeFromKnownDevices(device);
    return fail();
}

bool testPublicKey(int socket, int* failedToRead) {
    kLog.Detailed("IvraManager::testPublicKey port=%d", socket);
    int dummy = 0;
    if (!failedToRead) failedToRead = &dummy;
    *failedToRead = 1;
    if (!currentSessionHasDirectLink()) {
        kLog.Detailed("testPublicKey:  Instance not initialized (2).");
        return false;
    }
    kLog.Detailed("testPublicKey:  Sending IvraDisplayDataTypeRequestVerification");
    uint8_t request[16];
    IvraDirectPacket::writeHeader(request, 1, IvraDisplayDataTypeRequestVerification, 0, 0);
    if (socket < 0) {
        kLog.Detailed("testPublicKey:  Failed to retrieve a response with error1: %d", 3);
        return false;
    }

    int waiting = pendingBytes(socket);
    if (waiting > 0) {
        kLog.Detailed("Reading %d bytes off existing socket to clear receive buffer", waiting);
        const bool drained = discard(socket, static_cast<size_t>(waiting), 500);
        if (drained)
            kLog.Detailed("testPublicKey:  Successfully read %d bytes off existing socket to clear receive buffer",
                          waiting);
        else
            kLog.Normal("testPublicKey:  Failed to retrieve a response with error3: %d", 2);
    }
    sendAll(socket, request, sizeof request);
    clock().sleepMs(1);

    uint8_t raw[16];
    int error = 0;
    if (readFully(socket, raw, sizeof raw, 1000, &error) != sizeof raw) {
        kLog.Detailed("testPublicKey:  Failed to retrieve a response with error1: %d", error ? 2 : 0);
        return false;
    }
    IvraDirectHeader answer;
    IvraDirectPacket::readHeader(raw, answer);
    kLog.Detailed("testPublicKey:  Receiving key data with length of: %d", static_cast<int>(answer.length));
    uint8_t body[kMaxChallengeAnswerLength];
    bool complete = challengeHeaderFits(answer);
    if (complete) complete = readFully(socket, body, answer.length, 1000, &error) == answer.length;
    if (!currentSessionHasDirectLink()) {
        kLog.Normal("testPublicKey:  Instance not initialized (1).");
        return false;
    }
    if (!complete) {
        kLog.Detailed("testPublicKey:  Failed to get full AES key in response.");
        kLog.Detailed("testPublicKey:  Failed to retrieve a response with error2: %d", error ? 2 : 3);
        return false;
    }
    *failedToRead = 0;
    IvraDirectHeader inner = answer;
    const int unwrapped = decryptWithCurrentSession(inner, body);
    if (unwrapped < 0) {
        kLog.Normal("testPublicKey:  Instance not initialized (1).");
        return false;
    }
    const bool ok = unwrapped == 1 && inner.length >= kChallengeTextLength &&
                    std::memcmp(body, kChallengeText, kChallengeTextLength) == 0;
    if (ok) kLog.Detailed("testPublicKey:  Challenge text matched OK.");
    else kLog.Detailed("testPublicKey:  Challenge text didn't match!");
    return ok;
}

}  // namespace IvraManager
