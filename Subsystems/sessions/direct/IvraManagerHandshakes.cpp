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

// OutOfStep: the answer could not be read off whole, so the stream no longer starts at a header; the link
// must not carry a session.
enum class KeyExchange { Agreed, NoAnswer, Mismatch, OutOfStep };

// Reads off the body of an answer that is refused, within one deadline; false when it is too long for a
// packet or did not come in time (the stream is then out of step).
bool readOffRefusedBody(int socket, const IvraDirectHeader& header) {
    return header.length <= IvraDirectPacket::kMaxPayloadLength && discard(socket, header.length, readTimeout());
}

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
    const size_t got = readFully(socket, raw, sizeof raw, readTimeout());
    if (got != sizeof raw) {
        OPENSSL_cleanse(sessionKey, 16);
        return got == 0 ? KeyExchange::NoAnswer : KeyExchange::OutOfStep;
    }
    KeyExchange result = KeyExchange::Mismatch;
    if (IvraDirectPacket::readHeader(raw, answer) && challengeHeaderFits(answer)) {
        uint8_t body[IvraManager::kMaxChallengeAnswerLength];
        if (readFully(socket, body, answer.length, readTimeout()) != answer.length) result = KeyExchange::OutOfStep;
        else if (challengeAnswerMatches(sessionKey, answer, body)) result = KeyExchange::Agreed;
    } else {
        kLog.Normal("  Answer to the session key refused: type %u, length %u.", answer.type, answer.length);
        if (!readOffRefusedBody(socket, answer)) result = KeyExchange::OutOfStep;
    }
    if (result != KeyExchange::Agreed) OPENSSL_cleanse(sessionKey, 16);
    return result;
}

// Reads the answer to a connect request: its header and the key text it announces. Null when the answer
// holds no RSA key; the header goes to `header`. *outOfStep tells that the answer could not be read off
// whole.
PublicKey readKeyAnswer(int socket, IvraDirectHeader& header, bool* gotHeader, bool* outOfStep) {
    uint8_t raw[16];
    int error = 0;
    const size_t got = readFully(socket, raw, sizeof raw, readTimeout(), &error);
    kLog.Detailed("  recv %d bytes, localErrno = %d", static_cast<int>(got), error);
    *gotHeader = got == sizeof raw;
    *outOfStep = got > 0 && got < sizeof raw;
    if (!*gotHeader) return nullptr;
    IvraDirectPacket::readHeader(raw, header);
    if (header.type != IvraDisplayDataTypeConnectReply || header.length > IvraManager::kMaxKeyTextLength) {
        kLog.Normal("  Key answer refused: type %u, length %u.", header.type, header.length);
        *outOfStep = !readOffRefusedBody(socket, header);
        return nullptr;
    }
    std::vector<char> text(header.length + 1, '\0');
    if (readFully(socket, text.data(), header.length, readTimeout()) != header.length) {
        *outOfStep = true;
        return nullptr;
    }
    return PublicKey(readPublicKey(text.data(), header.length));
}

// The wired link no longer starts at a header: it is closed (no session runs on it).
bool closeWiredOutOfStep() {
    kLog.Normal("  The wired link is out of step after a refused answer; it is closed.");
    IvraManager::cleanupWiredSockets();
    return false;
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
    const size_t got = readFully(socket, raw, sizeof raw, readTimeout());
    if (got != sizeof raw) {
        kLog.Normal("  Not encrypted 3");
        return got == 0 ? false : closeWiredOutOfStep();
    }
    IvraDirectHeader header;
    IvraDirectPacket::readHeader(raw, header);
    kLog.Detailed("wiredHandshake:  Receiving response packet data.");
    // The answer must carry a whole record, and not an envelope (no key exists yet).
    if (header.type == IvraDisplayDataTypeEncrypted || header.length < DirectDeviceInfo::kSize ||
        header.length > IvraDirectPacket::kMaxPayloadLength) {
        kLog.Normal("  Not encrypted 2");
        return readOffRefusedBody(socket, header) ? false : closeWiredOutOfStep();
    }
    uint8_t record[DirectDeviceInfo::kSize];
    if (readFully(socket, record, sizeof record, readTimeout()) != sizeof record ||
        !discard(socket, header.length - sizeof record, readTimeout())) {
        kLog.Normal("  Not encrypted 2");
        return closeWiredOutOfStep();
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

    bool gotHeader = false, outOfStep = false;
    IvraDirectHeader keyHeader;
    PublicKey publicKey = readKeyAnswer(socket, keyHeader, &gotHeader, &outOfStep);
    if (outOfStep) return closeWiredOutOfStep();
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
    if (result == KeyExchange::OutOfStep) return closeWiredOutOfStep();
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

    bool gotHeader = false, outOfStep = false;
    IvraDirectHeader keyHeader;
    PublicKey publicKey = readKeyAnswer(socket, keyHeader, &gotHeader, &outOfStep);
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
        if (!drained) {
            // What the link held did not come off in time: its answer could not be told from it.
            kLog.Normal("testPublicKey:  Failed to retrieve a response with error3: %d", 2);
            return false;
        }
        kLog.Detailed("testPublicKey:  Successfully read %d bytes off existing socket to clear receive buffer",
                      waiting);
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
