// The host end of the direct-mode link to one companion device (log tag "ivradirect"): sends every host
// packet (frames, keep-alives, system information, settings, triggers), runs the receive thread and the
// dispatch of the device's packets, the update thread (keep-alives, latency, bit-rate adaptation, device
// updates), the Wi-Fi update sender and the background Wi-Fi receiver, and starts the session's tear-down
// when the link fails. Owned by its IvraInstance.
#pragma once

#include "Subsystems/sessions/direct/IvraDirectPacket.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"
#include "Platform/input/keymap.h"
#include "Platform/sync/sync.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IvraInstance;
class IvraUSB;
class Ivra_BitRateSteps;
struct iovec;

// Windows socket error codes the link reports and logs.
constexpr int kIvraWouldBlock = 10035;
constexpr int kIvraTimedOut = 10060;
constexpr int kIvraConnectionReset = 10054;

struct IvraLatencyEntry {
    uint64_t sendTime = 0;
    int32_t latency = -1;
};

// The 16-byte record at the start of a keep-alive body.
struct IvraKeepAliveRecord {
    uint64_t sendTime = 0;
    int32_t averageLatency = -1;
    uint32_t link = 0;  // 0 wired, 1 wireless
};

class IvraDirect {
public:
    enum class Slot { Current, Wired, Wireless };
    enum DisconnectReason { kNone = 0, kAndroidErrors = 1, kDecryptionFailures = 2, kSocketErrors = 3 };

    IvraDirect(IvraInstance* instance, int socket, const uint8_t* sessionKey);
    ~IvraDirect();
    IvraDirect(const IvraDirect&) = delete;
    IvraDirect& operator=(const IvraDirect&) = delete;

    void setBitRateSteps(Ivra_BitRateSteps* ladder) { m_ladder.store(ladder); }

    // Sends a packet (header and payload; the buffer has 48 spare bytes behind it); bytes handed to the link
    // (the envelope's length when keyed), the accessory write's result, or -1 when the current slot is closed.
    int32_t sendFrame(uint8_t* packet, int32_t length);
    void generalSend(uint32_t type, uint32_t orientation, uint32_t length, const uint8_t* payload);
    int32_t sendData(Slot slot, const uint8_t* buffer, int32_t length, int* error, uint32_t timeoutUs);
    int32_t receiveData(Slot slot, uint8_t* buffer, int32_t length, int* error, uint32_t timeoutUs);
    int32_t receiveHeader(IvraDirectHeader& header);
    void processPacket(const IvraDirectHeader& header, const uint8_t* payload);
    void startDisconnectThread();

    bool encrypt(uint8_t* buffer, size_t capacity, size_t& length, uint32_t orientation);
    bool decrypt(IvraDirectHeader& header, uint8_t* buffer);
    bool hasKey() const { return m_hasKey; }
    bool isAndroid() const { return m_android; }

    // Periodic side.
    void sendKeepAlive();
    void sendSystemInfo();
    void sendSettingsChangeRequest();
    void populateKeepAliveData(IvraKeepAliveRecord& record, bool wireless);
    void processUpdate(const IvraDirectHeader& header, const uint8_t* payload, bool wireless);
    void processFeatures(const uint8_t* list, size_t length);
    int32_t getAverageLatency();
    int32_t getLargestLatency();
    double getLatencyDeviation();
    void requestStatisticsReset() { m_statisticsReset.store(true); }

    // Read by the encoder choice and the tests.
    bool hevcAnnexBSupported() const { return m_hevcAnnexB.load(); }
    bool hevcSupported() const { return m_hevc.load(); }
    bool intelH264Supported() const { return m_intelH264.load(); }
    std::string clientVersionText();
    uint32_t clientVersionNumber() const { return m_versionNumber.load(); }
    int disconnectReason() const { return m_disconnectReason.load(); }
    uint64_t receiveErrors() const { return m_receiveErrors.load(); }
    uint64_t sendErrors() const { return m_sendErrors.load(); }
    size_t latencyHistorySize(bool wireless);
    // Builds the fixed host packets (for the wire tests).
    static void buildSystemInfo(uint8_t out[80], uint32_t majorVersion);
    static void buildSettings(uint8_t out[32], bool mirrored);

private:
    void receiveAsyncThread();
    void updateThread();
    void wifiUpdateThread();
    void backgroundWifiReceiveAsyncThread();
    void scrollInertiaThread();
    bool waitForDisplay(const char* who);
    int socketOf(Slot slot) const;
    // Wraps the packet in place when the link is keyed (the buffer has kEnvelopeRoom spare bytes behind
    // it) and sends it on the slot in one write; bytes sent (the envelope's when keyed) or -1.
    int32_t sendPacket(Slot slot, uint8_t* packet, size_t length, uint32_t orientation, int* error);
    // Sends the parts in as few writes as the socket allows, under the send mutex (the parts are consumed).
    int32_t sendVector(Slot slot, struct iovec* parts, int count, int* error, uint32_t timeoutUs);
    // Waits in short slices for the descriptor to be ready: the poll result, 0 on a time-out or when the
    // link terminates, -2 when the slot no longer holds the descriptor.
    int waitReady(Slot slot, int fd, short events, int64_t limitMs, short& revents) const;
    // Reads up to `length` bytes of the descriptor (while the slot holds it) until all came, the peer closed,
    // an error or a time-out (*error 0, or its code); the bytes read.
    int32_t receiveSome(Slot slot, int fd, uint8_t* buffer, int32_t length, int* error, uint32_t timeoutUs);
    // Runs the call while the slot holds the descriptor and no one can close it; false when it no longer does.
    bool onSlot(Slot slot, int fd, const std::function<void()>& use) const;
    bool terminating() const { return m_terminating.load(); }
    // The session's link is there: the accessory not given up, or the current socket slot open.
    bool linkOpen() const;
    // A failure that ends the current link; starts the tear-down when no other link is left.
    void currentLinkFailed(int reason, bool closeSocket);
    void noteSocketError();
    // The accessory link's error limit: true when the receive and send errors together reached it (the
    // link is then given up).
    bool androidErrorLimit();
    // The payload of an accessory packet; false when it did not come whole in time or the read failed.
    bool receiveAccessoryPayload(uint8_t* buffer, uint32_t length);
    void sleepMs(uint32_t ms);
    uint64_t now();

    // Input handlers.
    bool mapToDesktop(double& x, double& y);
    void mouseButtons(double x, double y, uint32_t button, int clicks);
    void legacyMouse(uint32_t flags, int32_t data);
    void wheel(bool horizontal, int32_t amount);
    void touchLike(uint32_t type, const uint8_t* payload, uint32_t length);
    void pinch(uint32_t type, const uint8_t* payload, uint32_t length);
    void keyEvent(const uint8_t* payload, uint32_t length);
    void settingsChange(const uint8_t* payload, uint32_t length);
    void scrollBegan(const uint8_t* payload, uint32_t length);
    void scrollStep(const uint8_t* payload, uint32_t length);
    void scrollEnded(const uint8_t* payload, uint32_t length);
    void setCursorShown(bool show);
    // The session's keyboard layout: the key map of its X server, opened at the first key (none without a
    // server).
    Platform::input::Keymap* keymap();

    IvraInstance* m_instance;
    bool m_android = false;
    bool m_hasKey = false;
    uint8_t m_key[16] = {};
    std::mutex m_sendMutex;
    std::atomic<uint64_t> m_receiveErrors{0};
    std::atomic<uint64_t> m_sendErrors{0};
    int m_badDecrypts = 0;  // receive thread only
    // The bytes of a header that came only in part (receive thread only), kept for the next read of the
    // same link; after this many reads without the rest the link is given up.
    static constexpr int kHeaderStallLimit = 3;
    uint8_t m_headerKept[16] = {};
    int m_headerKeptCount = 0;
    int m_headerKeptFd = -1;
    int m_headerStalls = 0;
    // The link the last whole header came from (receive thread only): its payload is read from there and
    // the packet is judged by it, whichever link the session is on by then.
    int m_packetFd = -1;
    Slot m_packetSlot = Slot::Current;
    bool m_plainRefusalLogged = false;  // receive thread only
    std::atomic<int> m_disconnectReason{kNone};
    std::atomic<bool> m_terminating{false};
    Platform::sync::Event m_terminate{true, false};
    Platform::sync::Event m_wifiUpdate{true, false};
    std::atomic<bool> m_disconnectStarted{false};
    std::atomic<bool> m_accessoryGivenUp{false};
    std::mutex m_disconnectLock;  // the disconnect thread's handle
    std::thread m_disconnectThread;
    std::thread m_receiveThread, m_updateThread, m_wifiSendThread, m_backgroundThread;

    // Periodic state.
    std::atomic<Ivra_BitRateSteps*> m_ladder{nullptr};
    std::mutex m_latencyLock;  // histories, statistics, adaptation timer
    std::deque<IvraLatencyEntry> m_wiredHistory, m_wirelessHistory;
    int32_t m_largestLatency = 0;
    uint64_t m_latencyCount = 0;
    double m_latencySum = 0, m_latencySquares = 0;
    uint64_t m_adaptationTimer = 0;
    bool m_earlyReduction = true;
    std::atomic<bool> m_statisticsReset{true};
    uint64_t m_statisticsStart = 0;
    uint64_t m_lastKeepAlive = 0, m_lastSystemInfo = 0;
    bool m_firstPass = true;
    int m_lastMirrored = -1;
    std::mutex m_keepAliveLock;
    uint8_t m_keepAlive[128] = {};
    std::atomic<bool> m_hevcAnnexB{false}, m_hevc{false}, m_intelH264{false};
    bool m_featuresLogged = false;
    std::mutex m_versionLock;
    std::string m_versionText;
    std::atomic<uint32_t> m_versionNumber{0};
    std::atomic<bool> m_backgroundReading{false};

    // Input state (receive thread; the inertia thread reads the velocities).
    uint32_t m_lastTouchType = 0;
    double m_downX = 0, m_downY = 0;
    bool m_cursorHidden = false;
    std::deque<int32_t> m_scrollH, m_scrollV;
    double m_fractionH = 0, m_fractionV = 0;
    std::atomic<int32_t> m_lastDeltaH{0}, m_lastDeltaV{0};
    std::atomic<bool> m_scrolling{false};
    std::atomic<double> m_velocityH{0}, m_velocityV{0};
    std::thread m_inertiaThread;
    std::unique_ptr<Platform::input::Keymap> m_keymap;  // receive thread
    bool m_keymapOpened = false;
};
