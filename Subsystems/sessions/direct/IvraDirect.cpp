// The direct-mode link: construction, the send and receive paths, the receive thread and the tear-down.
// The packet handlers are in IvraDirectInput.cpp, the periodic side in IvraDirectUpdates.cpp.
#include "Subsystems/sessions/direct/IvraDirect.h"

#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/IvraUSB.h"
#include "Subsystems/utility/Ivra_CrashHooks.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {
const Ivra::Logger::UnitLog kLog(L"ivradirect");

constexpr int kFailureLimit = 50;
constexpr uint32_t kFrameSendTimeoutUs = 500'000;
constexpr uint32_t kReceiveTimeoutUs = 1'500'000;
// Longest wait in one poll, so that a terminating link is noticed quickly.
constexpr int kPollSliceMs = 100;

int wsaCode(int error) {
    switch (error) {
    case EAGAIN: return kIvraWouldBlock;
    case ETIMEDOUT: return kIvraTimedOut;
    case ECONNRESET: case EPIPE: return kIvraConnectionReset;
    default: return error;
    }
}
}  // namespace

IvraDirect::IvraDirect(IvraInstance* instance, int socket, const uint8_t* sessionKey) : m_instance(instance) {
    kLog.Detailed("IvraDirect construct, Socket ID = %d", socket);
    if (sessionKey) {
        std::memcpy(m_key, sessionKey, sizeof m_key);
        m_hasKey = true;
    }
    m_android = socket == 0;
    if (RAND_bytes(m_keepAlive, 128) != 1) std::memset(m_keepAlive, 0x5A, 128);
    auto guarded = [this](void (IvraDirect::*body)()) {
        return [this, body]() {
            Ivra::Utility::Ivra_WindowsUtil::InstallThreadCrashHandlers();
            (this->*body)();
        };
    };
    m_receiveThread = std::thread(guarded(&IvraDirect::receiveAsyncThread));
    m_updateThread = std::thread(guarded(&IvraDirect::updateThread));
    if (!m_instance->services().backupWifiDisabled)
        m_backgroundThread = std::thread(guarded(&IvraDirect::backgroundWifiReceiveAsyncThread));
    m_wifiSendThread = std::thread(guarded(&IvraDirect::wifiUpdateThread));
}

IvraDirect::~IvraDirect() {
    kLog.Normal("IvraDirect destructing.");
    m_terminating.store(true);
    m_terminate.Set();
    // Every wait of these threads is bounded (poll slices, the terminate event), so they end promptly;
    // they are joined so that none outlives the members it uses.
    for (std::thread* t : {&m_wifiSendThread, &m_receiveThread, &m_updateThread, &m_backgroundThread, &m_inertiaThread})
        if (t->joinable()) t->join();
    // A finger that was down when the session ended leaves no hidden cursor behind.
    setCursorShown(true);
    // The disconnect thread names this session; it ends before the session's memory can hold another one.
    // When it is the thread that deletes the session, it is on its way out already: the listener joins it.
    std::lock_guard<std::mutex> lock(m_disconnectLock);
    if (m_disconnectThread.joinable()) {
        if (m_disconnectThread.get_id() == std::this_thread::get_id())
            IvraManager::adoptEndingThread(std::move(m_disconnectThread));
        else m_disconnectThread.join();
    }
    OPENSSL_cleanse(m_key, sizeof m_key);
}

uint64_t IvraDirect::now() {
    IvraManagerClock* c = m_instance->services().clock;
    return c ? c->nowMs() : IvraSystemClock().nowMs();
}

void IvraDirect::sleepMs(uint32_t ms) {
    IvraManagerClock* c = m_instance->services().clock;
    if (c) c->sleepMs(ms);
    else m_terminate.Wait(ms);
}

bool IvraDirect::onSlot(Slot slot, int fd, const std::function<void()>& use) const {
    std::shared_lock<std::shared_mutex> lock(IvraManager::socketUseLock());
    if (socketOf(slot) != fd) return false;
    use();
    return true;
}

int IvraDirect::socketOf(Slot slot) const {
    switch (slot) {
    case Slot::Current: return IvraManager::currentSocket();
    case Slot::Wired: return IvraManager::wiredSocket();
    case Slot::Wireless: return IvraManager::wirelessSocket();
    }
    return -1;
}

bool IvraDirect::encrypt(uint8_t* buffer, size_t capacity, size_t& length, uint32_t orientation) {
    if (!m_hasKey) return false;
    return IvraDirectPacket::encrypt(m_key, buffer, capacity, length, orientation) != 0;
}

bool IvraDirect::decrypt(IvraDirectHeader& header, uint8_t* buffer) {
    if (!m_hasKey) {
        header.type = 0xFFFFFFFFu;
        return false;
    }
    return IvraDirectPacket::decryptWithKey(m_key, header, buffer);
}

// Sending ------------------------------------------------------------------------------------------

int32_t IvraDirect::sendFrame(uint8_t* packet, int32_t length) {
    if (!packet || length < static_cast<int32_t>(IvraDirectPacket::kHeaderSize)) return -1;
    if (m_android || IvraManager::isAndroidAccessorySession()) {
        IvraUSB* usb = m_instance->services().usb;
        const int result = usb ? usb->sendData(packet, length) : -1;
        if (result < 0) ++m_sendErrors;
        return result;
    }
    if (IvraManager::currentSocket() == -1) return -1;
    const uint64_t start = now();
    IvraDirectHeader inner;
    IvraDirectPacket::readHeader(packet, inner);
    int error = 0;
    const int32_t sent = sendPacket(Slot::Current, packet, static_cast<size_t>(length), inner.parameter, &error);
    const uint64_t took = now() - start;
    if (took > 100) kLog.Normal("Lag detected on connection.  Send time: %d", static_cast<int>(took));
    if (sent < 0) {
        kLog.Normal("Unable to send frame.  Error: %d", error);
        ++m_sendErrors;
    } else {
        m_sendErrors.store(0);
    }
    return sent;
}

void IvraDirect::generalSend(uint32_t type, uint32_t orientation, uint32_t length, const uint8_t* payload) {
    kLog.Normal("generalSend type=%d orientation=%d length=%d", static_cast<int>(type), static_cast<int>(orientation),
                static_cast<int>(length));
    if (length > IvraDirectPacket::kMaxPayloadLength) return;
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(length + 116, 0);
    } catch (const std::bad_alloc&) {
        kLog.Normal("generalSend Error allocating memory for packet!");
        return;
    }
    IvraDirectPacket::writeHeader(buffer.data(), 1, type, orientation, length);
    if (payload && length) std::memcpy(buffer.data() + 16, payload, length);
    int error = 0;
    sendPacket(Slot::Wired, buffer.data(), 16 + length, orientation, &error);
}

int32_t IvraDirect::sendPacket(Slot slot, uint8_t* packet, size_t length, uint32_t orientation, int* error) {
    // A keyed link wraps the packet where it lies; the envelope's first 32 bytes go out ahead of it in the
    // same write.
    uint8_t prefix[IvraDirectPacket::kEnvelopePrefix];
    iovec parts[2];
    int count = 0;
    size_t total = length;
    if (m_hasKey) {
        const uint32_t cipherLength = IvraDirectPacket::encryptInPlace(
            m_key, packet, length + IvraDirectPacket::kEnvelopeRoom, length, orientation, prefix);
        if (cipherLength == 0) {
            *error = -1;
            return -1;
        }
        parts[count++] = {prefix, sizeof prefix};
        parts[count++] = {packet, cipherLength - 16};
        total = IvraDirectPacket::kHeaderSize + cipherLength;
    } else {
        parts[count++] = {packet, length};
    }
    const int32_t sent = sendVector(slot, parts, count, error, kFrameSendTimeoutUs);
    if (sent >= 0 && sent != static_cast<int32_t>(total)) kLog.Normal("Unable to send %d bytes", static_cast<int>(total));
    return sent;
}

int32_t IvraDirect::sendData(Slot slot, const uint8_t* buffer, int32_t length, int* error, uint32_t timeoutUs) {
    int dummy = 0;
    if (!error) error = &dummy;
    if (length < 0) {
        *error = 0;
        return -1;
    }
    iovec part{const_cast<uint8_t*>(buffer), static_cast<size_t>(length)};
    return sendVector(slot, &part, 1, error, timeoutUs);
}

int IvraDirect::waitReady(Slot slot, int fd, short events, int64_t limitMs, short& revents) const {
    pollfd p{fd, events, 0};
    int64_t waited = 0;
    int ready = 0;
    while (waited < limitMs && !terminating()) {
        const int slice = static_cast<int>(std::min<int64_t>(kPollSliceMs, limitMs - waited));
        if (!onSlot(slot, fd, [&] { ready = ::poll(&p, 1, slice); })) return -2;
        if (ready != 0) break;
        waited += slice;
    }
    revents = p.revents;
    return ready;
}

int32_t IvraDirect::sendVector(Slot slot, iovec* parts, int count, int* error, uint32_t timeoutUs) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    *error = 0;
    // The slot is read again under the send mutex: the listener may have switched links meanwhile.
    const int fd = socketOf(slot);
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += parts[i].iov_len;
    if (fd == -1 || length > static_cast<size_t>(INT32_MAX)) return -1;
    // As much as the socket takes in one call; what is left goes out when it has room again.
    size_t done = 0;
    int retries = 0;
    bool failed = false;
    while (done < length && retries < kFailureLimit && !terminating()) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = -1;
        errno = 0;
        if (!onSlot(slot, fd, [&] { n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT); })) {
            *error = kIvraConnectionReset;
            failed = true;
            break;
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            // Drops what went out: whole parts, then the front of the part it ended in.
            size_t left = static_cast<size_t>(n);
            while (count > 0 && left >= parts->iov_len) {
                left -= parts->iov_len;
                ++parts;
                --count;
            }
            if (count > 0) {
                parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
                parts->iov_len -= left;
            }
            retries = 0;
            continue;
        }
        const int e = n < 0 ? errno : EPIPE;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            ++retries;
            // Waits for room to write (a readable socket says nothing about that).
            short revents = 0;
            const int ready = waitReady(slot, fd, POLLOUT, 1000 + timeoutUs / 1000, revents);
            if (ready == -2) {
                *error = kIvraConnectionReset;
                failed = true;
                break;
            }
            if (ready < 0) {
                kLog.Normal("Send Select Failed with socket error, Socket Error Code = %d", wsaCode(errno));
                continue;
            }
            if (ready == 0) {
                if (terminating()) break;
                kLog.Normal("Unable to send data due to consistent WSAEWOULDBLOCK condition.");
                *error = kIvraTimedOut;
                failed = true;
                break;
            }
            if (revents & (POLLERR | POLLNVAL)) {
                kLog.Normal("Socket Exception Occured!");
                *error = kIvraConnectionReset;
                failed = true;
                break;
            }
            retries = 0;
            continue;
        }
        *error = wsaCode(e);
        kLog.Normal("Send Failed with socket error, Socket Error Code = %d", *error);
        ++retries;
        // A broken or closed connection does not heal by retrying.
        if (e == EPIPE || e == ECONNRESET || e == EBADF || e == ENOTCONN) {
            failed = true;
            break;
        }
    }
    if (done < length) kLog.Normal("Unable to send full packet, Sent %d of %d", static_cast<int>(done), static_cast<int>(length));
    if (failed || retries >= kFailureLimit || (done < length && terminating())) return -1;
    return static_cast<int32_t>(done);
}

int32_t IvraDirect::receiveData(Slot slot, uint8_t* buffer, int32_t length, int* error, uint32_t timeoutUs) {
    int dummy = 0;
    if (!error) error = &dummy;
    const int fd = socketOf(slot);
    const int32_t done = receiveSome(slot, fd, buffer, length, error, timeoutUs);
    if (done < length || fd == -1) {
        kLog.Normal("Unable to receive full packet, Received %d of %d", static_cast<int>(std::max(done, 0)),
                    static_cast<int>(length));
        return -1;
    }
    return done;
}

int32_t IvraDirect::receiveSome(Slot slot, int fd, uint8_t* buffer, int32_t length, int* error, uint32_t timeoutUs) {
    *error = 0;
    if (fd == -1 || length < 0) {
        *error = kIvraConnectionReset;
        return 0;
    }
    int32_t done = 0;
    int retries = 0;
    while (done < length && retries < kFailureLimit) {
        ssize_t n = -1;
        errno = 0;
        if (!onSlot(slot, fd, [&] { n = ::recv(fd, buffer + done, static_cast<size_t>(length - done), MSG_DONTWAIT); })) {
            *error = kIvraConnectionReset;
            break;
        }
        if (n > 0) {
            done += static_cast<int32_t>(n);
            retries = 0;
            continue;
        }
        if (n == 0) {
            // The peer closed the connection: the read fails at once.
            *error = kIvraConnectionReset;
            break;
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            ++retries;
            short revents = 0;
            const int ready = waitReady(slot, fd, POLLIN, timeoutUs / 1000, revents);
            if (ready == -2) {
                *error = kIvraConnectionReset;
                break;
            }
            if (ready < 0) {
                kLog.Normal("Receive Select Failed with socket error, Socket Error Code = %d", wsaCode(errno));
                continue;
            }
            if (ready == 0) {
                if (!terminating()) kLog.Normal("Unable to recv data due to consistent WSAEWOULDBLOCK condition.");
                *error = kIvraTimedOut;
                break;
            }
            if (revents & (POLLERR | POLLNVAL)) {
                kLog.Normal("Socket Exception Occured!");
                *error = kIvraConnectionReset;
                break;
            }
            retries = 0;
            continue;
        }
        *error = wsaCode(e);
        ++retries;
        if (e == ECONNRESET || e == EBADF || e == ENOTCONN || e == ENOTSOCK) break;
    }
    return done;
}

void IvraDirect::noteSocketError() {
    if (m_receiveErrors.load() + m_sendErrors.load() >= static_cast<uint64_t>(kFailureLimit)) {
        kLog.Normal("socketErrors exceeds limit, closing connection.");
        currentLinkFailed(kSocketErrors, true);
    }
}

bool IvraDirect::linkOpen() const {
    if (m_android) return !m_accessoryGivenUp.load() && IvraManager::isAndroidAccessorySession();
    return IvraManager::currentSocket() != -1;
}

void IvraDirect::currentLinkFailed(int reason, bool closeSocket) {
    if (m_android) {
        // Once: the accessory is closed and the link's threads end with it.
        if (m_accessoryGivenUp.exchange(true)) return;
        if (IvraUSB* usb = m_instance->services().usb) usb->closeDevice();
        m_disconnectReason.store(kAndroidErrors);
    } else {
        if (closeSocket && !IvraManager::closeCurrentSocket()) return;  // the session moved to the other link
        m_disconnectReason.store(reason);
    }
    m_instance->services().notices->sendDeviceConnectionErrorOccured();
    startDisconnectThread();
}

int32_t IvraDirect::receiveHeader(IvraDirectHeader& header) {
    uint8_t raw[16];
    if (m_android) {
        IvraUSB* usb = m_instance->services().usb;
        // 16 bytes, or 0 while the pipe is idle (bytes of a header begun stay with the accessory object).
        const int got = usb ? usb->receiveData(raw, 16) : -1;
        if (got == 16) {
            m_receiveErrors.store(0);
            if (!IvraDirectPacket::readHeader(raw, header)) {
                kLog.Normal("Android USB header problem");
                usb->flushRead();
                return -1;
            }
            return 16;
        }
        if (got < 0) {
            ++m_receiveErrors;
            kLog.Normal("ReceivesocketErrors %llu", static_cast<unsigned long long>(m_receiveErrors.load()));
            androidErrorLimit();
        }
        return -1;
    }
    // The bytes of a header begun in an earlier call come first; the rest is read after them.
    const int fd = IvraManager::currentSocket();
    if (m_headerKeptCount && m_headerKeptFd != fd) m_headerKeptCount = 0;  // kept from another link
    int error = 0;
    const int32_t got = receiveSome(Slot::Current, fd, m_headerKept + m_headerKeptCount, 16 - m_headerKeptCount,
                                    &error, kReceiveTimeoutUs);
    if (got > 0) {
        m_headerKeptCount += got;
        m_headerKeptFd = fd;
    }
    if (m_headerKeptCount == 16) {
        m_headerKeptCount = 0;
        m_headerStalls = 0;
        m_receiveErrors.store(0);
        m_packetFd = fd;
        m_packetSlot = fd == IvraManager::wiredSocket()      ? Slot::Wired
                       : fd == IvraManager::wirelessSocket() ? Slot::Wireless
                                                              : Slot::Current;
        if (!IvraDirectPacket::readHeader(m_headerKept, header)) {
            kLog.Normal("Header problem, invalid length found: %d", static_cast<int>(header.length));
            // The stream is out of step from here on: the link is given up.
            currentLinkFailed(kSocketErrors, true);
            return -1;
        }
        return 16;
    }
    if (m_headerKeptCount > 0) {
        kLog.Normal("Incomplete header.  Got %d bytes but expected %d bytes", m_headerKeptCount, 16);
        // What came is kept for the next read; a header that stays incomplete that long is given up.
        if (error != kIvraConnectionReset && ++m_headerStalls < kHeaderStallLimit) return m_headerKeptCount;
        m_headerKeptCount = 0;
        m_headerStalls = 0;
        if (error != kIvraConnectionReset) {
            kLog.Normal("socketErrors exceeds limit, closing connection.");
            currentLinkFailed(kSocketErrors, true);
            return -1;
        }
    }
    if (error != kIvraWouldBlock && error != kIvraTimedOut) {
        kLog.Normal("socketErrors Occured.");
        ++m_receiveErrors;
        kLog.Normal("localErrno %d", error);
        kLog.Normal("socketErrors %llu", static_cast<unsigned long long>(m_receiveErrors.load()));
        // A closed or reset connection cannot deliver more; the current link ends at once.
        if (error == kIvraConnectionReset) {
            kLog.Normal("socketErrors exceeds limit, closing connection.");
            currentLinkFailed(kSocketErrors, true);
        } else {
            noteSocketError();
        }
    }
    // A time-out of an idle link is no error.
    return -1;
}

bool IvraDirect::androidErrorLimit() {
    if (m_receiveErrors.load() + m_sendErrors.load() < static_cast<uint64_t>(kFailureLimit)) return false;
    kLog.Normal("socketErrors exceeds limit, closing connection.");
    currentLinkFailed(kAndroidErrors, false);
    return true;
}

bool IvraDirect::receiveAccessoryPayload(uint8_t* buffer, uint32_t length) {
    IvraUSB* usb = m_instance->services().usb;
    if (!usb) return false;
    // A payload may follow its header a moment later; as long as a socket's payload read, then it is late.
    for (uint32_t waited = 0; waited < kReceiveTimeoutUs / 1000 && !terminating(); waited += 500) {
        const int got = usb->receiveData(buffer, static_cast<int>(length));
        if (got == static_cast<int>(length)) return true;
        if (got < 0) return false;
    }
    return false;
}

void IvraDirect::startDisconnectThread() {
    bool expected = false;
    if (!m_disconnectStarted.compare_exchange_strong(expected, true)) return;
    IvraInstance* instance = m_instance;
    std::lock_guard<std::mutex> lock(m_disconnectLock);
    m_disconnectThread = std::thread([instance]() {
        Ivra::Utility::Ivra_WindowsUtil::InstallThreadCrashHandlers();
        IvraManager::instanceDisconnected(instance, true);
    });
}

bool IvraDirect::waitForDisplay(const char* who) {
    sleepMs(100);
    for (int i = 0; i < 2000 && !m_instance->display() && !terminating(); ++i) sleepMs(1);
    if (m_instance->display()) return true;
    if (!terminating()) {
        kLog.Normal("%s Giving up because instance->ivraDisplay was never created!", who);
        startDisconnectThread();
    }
    return false;
}

void IvraDirect::receiveAsyncThread() {
    if (!waitForDisplay("receiveAsyncThread")) return;
    kLog.Normal("receiveAsync loop starting.");
    std::vector<uint8_t> payload(32000);
    auto running = [this]() {
        return !terminating() && !m_instance->isBeingDestroyed() &&
               linkOpen();
    };
    while (running()) {
        // An idle link is waited on without the receive mutex, so the listener can switch links meanwhile.
        if (!m_android) {
            pollfd p{IvraManager::currentSocket(), POLLIN, 0};
            if (p.fd == -1) break;
            int ready = 0;
            if (!onSlot(Slot::Current, p.fd, [&] { ready = ::poll(&p, 1, kPollSliceMs); })) continue;
            if (ready == 0) continue;
        }
        std::unique_lock<std::mutex> lock(IvraManager::receiveMutex());
        if (!running()) break;
        while (IvraManager::isWirelessSessionActive() && m_backgroundReading.load() && !terminating()) sleepMs(3);
        IvraDirectHeader header;
        if (receiveHeader(header) != 16) continue;
        bool drop = false;
        if (header.length) {
            if (payload.size() < header.length + 100) payload.resize(header.length + 100);
            if (m_android) {
                if (!receiveAccessoryPayload(payload.data(), header.length)) {
                    ++m_receiveErrors;
                    drop = true;
                    kLog.Normal("ReceivesocketErrors %llu", static_cast<unsigned long long>(m_receiveErrors.load()));
                    if (IvraUSB* usb = m_instance->services().usb) usb->flushRead();  // out of step
                    lock.unlock();
                    if (androidErrorLimit()) {
                        kLog.Normal("receiveAsync loop ended.");
                        return;
                    }
                    continue;
                }
                m_receiveErrors.store(0);
            } else {
                // From the link the header came from, even when the session has moved off it meanwhile.
                int error = 0;
                const int32_t length = static_cast<int32_t>(header.length);
                const int32_t got =
                    receiveSome(m_packetSlot, m_packetFd, payload.data(), length, &error, kReceiveTimeoutUs);
                if (got != length) {
                    kLog.Normal("Unable to receive full packet, Received %d of %d", static_cast<int>(std::max(got, 0)),
                                static_cast<int>(length));
                    kLog.Normal("Super size problem");
                    drop = true;
                    // That link is out of step from here on; a link the session has left is not its to close.
                    if (!terminating() && m_packetFd == IvraManager::currentSocket())
                        currentLinkFailed(kSocketErrors, true);
                }
            }
        }
        if (!drop && header.type == IvraDisplayDataTypeEncrypted && m_hasKey) {
            if (!decrypt(header, payload.data())) {
                ++m_badDecrypts;
                kLog.Normal("badDecrypt %d", m_badDecrypts);
                drop = true;
                if (m_badDecrypts > 3) {
                    kLog.Normal("badDecrypt exceeds limit, closing socket.");
                    m_badDecrypts = 0;
                    currentLinkFailed(kDecryptionFailures, true);
                }
            } else {
                m_badDecrypts = 0;
            }
        } else if (!drop && m_hasKey && !m_android && m_packetSlot != Slot::Wired &&
                   IvraDirectPacket::isInputOrControlType(header.type)) {
            // On the network anyone on the path can send plain packets: an encrypted Wi-Fi link takes input
            // and control only in the envelope. A wired link is the device's own, as is a keep-alive reply.
            // The packet is judged by the link its bytes came from, not by the one the session is on now.
            if (!m_plainRefusalLogged) {
                kLog.Normal("Plain packet of type %u refused on an encrypted Wi-Fi link (further ones are not logged)",
                            header.type);
                m_plainRefusalLogged = true;
            }
            drop = true;
        }
        if (!drop) processPacket(header, payload.data());
        lock.unlock();
        if (IvraManager::receiveYield()) sleepMs(1);
    }
    kLog.Normal("receiveAsync loop ended.");
}
