// The periodic side of the direct-mode link: the update thread (keep-alives, system information, host
// settings), the latency measurement and the Wi-Fi bit-rate adaptation, the keep-alive replies with the
// device's update, the Wi-Fi update sender and the background Wi-Fi receiver.
#include "Subsystems/sessions/direct/IvraDirect.h"

#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "Subsystems/protocol/Ivra_RDSFeatures.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/IvraUSB.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {
const Ivra::Logger::UnitLog kLog(L"ivradirect");

constexpr uint32_t kProgramVersion = 3091;
constexpr uint32_t kKeepAliveOrientation = 0x40000000u + kProgramVersion;
constexpr uint32_t kSendTimeoutUs = 500'000;

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void putBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

void IvraDirect::buildSystemInfo(uint8_t out[80], uint32_t majorVersion) {
    std::memset(out, 0, 80);
    IvraDirectPacket::writeHeader(out, 1, IvraDisplayDataTypeSystemInformation, 0, 64);
    uint8_t* body = out + 16;
    putBe32(body, 1);
    putBe32(body + 4, majorVersion);
    body[12] = kProgramVersion / 1000 % 10;
    body[13] = kProgramVersion / 100 % 10;
    body[14] = kProgramVersion / 10 % 10;
    body[15] = kProgramVersion % 10;
}

void IvraDirect::buildSettings(uint8_t out[32], bool mirrored) {
    std::memset(out, 0, 32);
    IvraDirectPacket::writeHeader(out, 1, IvraDisplayDataTypeDisplaySettings, 0, 16);
    uint8_t* body = out + 16;
    putBe32(body, 1);
    putBe32(body + 4, 1);
    putBe16(body + 8, 1);
    putBe32(body + 12, mirrored ? 1 : 0);
}

void IvraDirect::sendSystemInfo() {
    uint8_t packet[80 + IvraDirectPacket::kEnvelopeRoom];
    buildSystemInfo(packet, m_instance->services().systemMajorVersion);
    sendFrame(packet, 80);
}

void IvraDirect::sendSettingsChangeRequest() {
    IvraSessionDisplay* display = m_instance->display();
    const bool mirrored = display && display->isMirrored();
    m_lastMirrored = mirrored ? 1 : 0;
    uint8_t packet[32 + IvraDirectPacket::kEnvelopeRoom];
    buildSettings(packet, mirrored);
    sendFrame(packet, 32);
}

void IvraDirect::updateThread() {
    if (!waitForDisplay("updateThread")) return;
    kLog.Normal("update loop starting.");
    while (!terminating() && !m_instance->isBeingDestroyed() &&
           linkOpen()) {
        while (IvraManager::isWirelessSessionActive() && m_backgroundReading.load() && !terminating()) sleepMs(3);
        const uint64_t t = now();
        if (m_firstPass || t - m_lastKeepAlive > 800) {
            m_lastKeepAlive = t;
            sendKeepAlive();
        }
        IvraSessionDisplay* display = m_instance->display();
        if (display && m_lastMirrored != (display->isMirrored() ? 1 : 0)) sendSettingsChangeRequest();
        if (m_firstPass || t - m_lastSystemInfo > 2000) {
            m_lastSystemInfo = t;
            sendSystemInfo();
        }
        m_firstPass = false;
        sleepMs(100);
    }
    kLog.Normal("update loop ended.");
}

void IvraDirect::sendKeepAlive() {
    {
        std::lock_guard<std::mutex> lock(m_latencyLock);
        if (m_statisticsReset.exchange(false)) {
            m_wiredHistory.clear();
            m_wirelessHistory.clear();
            m_largestLatency = 0;
            m_latencyCount = 0;
            m_latencySum = m_latencySquares = 0;
            m_adaptationTimer = 0;
            m_statisticsStart = now();
        }
    }
    std::lock_guard<std::mutex> lock(m_keepAliveLock);
    IvraDirectPacket::writeHeader(m_keepAlive, 3, IvraDisplayDataTypeKeepAlive, kKeepAliveOrientation, 112);
    auto fill = [this](bool wireless) {
        IvraKeepAliveRecord record;
        populateKeepAliveData(record, wireless);
        uint8_t* body = m_keepAlive + 16;
        putLe64(body, record.sendTime);
        putLe32(body + 8, static_cast<uint32_t>(record.averageLatency));
        putLe32(body + 12, record.link);
    };
    if (m_android) {
        fill(false);
        if (IvraUSB* usb = m_instance->services().usb) usb->sendData(m_keepAlive, 128);
        return;
    }
    if (IvraManager::currentSocket() == -1) return;
    if (IvraManager::wiredSocket() != -1) {
        fill(false);
        int error = 0;
        sendData(Slot::Wired, m_keepAlive, 128, &error, kSendTimeoutUs);
    }
    if (IvraManager::wirelessSocket() != -1) {
        fill(true);
        if (IvraManager::isWirelessSessionActive()) {
            int error = 0;
            sendData(Slot::Wireless, m_keepAlive, 128, &error, kSendTimeoutUs);
        } else {
            m_wifiUpdate.Set();
        }
    }
}

void IvraDirect::populateKeepAliveData(IvraKeepAliveRecord& record, bool wireless) {
    record.averageLatency = -1;
    const uint64_t t = now();
    std::lock_guard<std::mutex> lock(m_latencyLock);
    std::deque<IvraLatencyEntry>& history = wireless ? m_wirelessHistory : m_wiredHistory;
    bool sawThirty = false, thirtyRemain = false;
    if (history.size() >= 30) {
        sawThirty = true;
        while (!history.empty() && t - history.front().sendTime > 62000) history.pop_front();
        int64_t sum = 0;
        for (const IvraLatencyEntry& e : history)
            if (e.latency > 0) sum += e.latency;
        if (history.size() >= 30) {
            thirtyRemain = true;
            record.averageLatency = static_cast<int32_t>(sum / static_cast<int64_t>(history.size()));
        }
    }
    Ivra_BitRateSteps* ladder = m_ladder.load();
    if (!ladder) {
        kLog.Normal("WARNING - Bit Rate Steps not set, defaulting to default bit rate!");
        return;
    }
    IvraSessionDisplay* display = m_instance->display();
    if (!wireless && sawThirty) {
        if (!ladder->IsAtHighestStep()) {
            kLog.Normal("Resetting Bit Rate to Nominal Level for Wired Connection");
            ladder->Reset();
            if (display) display->changeBitrate(ladder->GetBitRate());
        }
    } else if (wireless && thirtyRemain && IvraManager::wiredSocket() == -1) {
        const int32_t average = record.averageLatency;
        if (average > 50 && !ladder->IsAtLowestStep()) {
            if (m_adaptationTimer == 0) {
                m_adaptationTimer = t;
            } else if (t - m_adaptationTimer > 10000 || (m_earlyReduction && m_instance->services().lagQualityCheck)) {
                m_earlyReduction = false;
                kLog.Normal("Reducing bit rate due to high latency on Wireless [%d ms]", average);
                uint64_t steps = 1;
                if (m_instance->services().lagQualityCheck) {
                    if (average > 100) {
                        steps = 3;
                        kLog.Normal("Reducing quality by 3 steps");
                    } else if (average > 75) {
                        steps = 2;
                        kLog.Normal("Reducing quality by 2 steps");
                    }
                }
                ladder->StepDownBy(steps);
                if (display) display->changeBitrate(ladder->GetBitRate());
                history.clear();
            }
        } else if (static_cast<uint32_t>(average) <= 24 && !ladder->IsAtHighestStep()) {
            if (m_adaptationTimer == 0) {
                m_adaptationTimer = t;
            } else if (t - m_adaptationTimer > 10000) {
                kLog.Normal("Increasing bit rate due to low latency on Wireless [%d ms]", average);
                ladder->StepUp();
                if (display) display->changeBitrate(ladder->GetBitRate());
                history.clear();
            }
        } else {
            m_adaptationTimer = 0;
        }
    }
    record.sendTime = t;
    record.link = wireless ? 1 : 0;
    if (t - m_statisticsStart > 3000) history.push_back({t, -1});
}

void IvraDirect::processUpdate(const IvraDirectHeader& header, const uint8_t* payload, bool wireless) {
    size_t length = header.length;
    const uint8_t* p = payload;
    if (header.version > 1) {
        if (length < 8) return;
        const uint64_t echoed = le64(p);
        p += 8;
        length -= 8;
        const uint64_t t = now();
        const int64_t latency = static_cast<int64_t>(t - echoed);
        if (t < echoed || latency >= 1200) {
            kLog.Normal("Excluding latency record due to unreasonably large direct-mode latency [%d ms]",
                        static_cast<int>(latency));
        } else {
            std::lock_guard<std::mutex> lock(m_latencyLock);
            std::deque<IvraLatencyEntry>& history = wireless ? m_wirelessHistory : m_wiredHistory;
            for (auto it = history.rbegin(); it != history.rend(); ++it) {
                if (it->sendTime != echoed) continue;
                it->latency = static_cast<int32_t>(latency);
                m_largestLatency = std::max<int32_t>(m_largestLatency, it->latency);
                ++m_latencyCount;
                m_latencySum += latency;
                m_latencySquares += double(latency) * double(latency);
                break;
            }
        }
    }
    uint32_t textLength = static_cast<uint32_t>(length);
    const uint8_t* text = p;
    if (header.version == 2) {
        if (length < 4) return;
        textLength = be32(p);
        text = p + 4;
        if (textLength > length - 4) return;
    } else if (header.version >= 3) {
        // The record's 8 echoed bytes were taken above; 32 more follow.
        if (length < 32) return;
        const uint8_t* record = p - 8;
        const int32_t platform = static_cast<int32_t>(be32(record + 8));
        int32_t width = static_cast<int32_t>(be32(record + 12));
        int32_t height = static_cast<int32_t>(be32(record + 16));
        double scale;
        uint64_t bits = le64(record + 24);
        std::memcpy(&scale, &bits, sizeof scale);
        textLength = be32(record + 32);
        text = p + 32;
        const size_t rest = length - 32;
        if (textLength > rest) return;  // a text longer than the packet refuses the whole update
        if (width == 0 || height == 0) width = height = -1;
        if (platform == 1) m_instance->setAndroidDevice();
        m_instance->setNativeResolution(platform, width, height, scale);
        if (rest > textLength) {
            processFeatures(text + textLength, rest - textLength);
            sendSettingsChangeRequest();
        }
    }
    if (textLength <= 100) {
        std::string version(reinterpret_cast<const char*>(text), textLength);
        {
            std::lock_guard<std::mutex> lock(m_versionLock);
            if (version != m_versionText) m_versionText = version;
        }
        std::string digits;
        for (char c : version)
            if (c != '.') digits += c;
        while (digits.size() > 2 && !(digits[0] >= '0' && digits[0] <= '9')) digits.erase(0, 1);
        uint64_t number = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') break;
            number = number * 10 + static_cast<uint64_t>(c - '0');
            if (number > 100000000) break;
        }
        if (number < 1000) number *= 10;
        m_versionNumber.store(static_cast<uint32_t>(number));
        m_instance->setClientAppVersion(static_cast<uint32_t>(number));
        m_instance->setOrientation(static_cast<int32_t>(header.parameter));
    }
}

void IvraDirect::processFeatures(const uint8_t* list, size_t length) {
    using namespace Ivra::Protocol::RDS;
    std::vector<IvraRDSFeatureEntry> entries;
    ParseFeatureList(entries, list, length);
    const bool log = !m_featuresLogged;
    m_featuresLogged = true;
    for (const IvraRDSFeatureEntry& e : entries) {
        if (log) kLog.Normal(L"Processing Direct Feature: %ls", GetFeatureName(e).c_str());
        if (e.id == 3 && e.value == 1) m_hevcAnnexB.store(true);
        if (e.id == 2 && e.value != 0) m_hevc.store(true);
        if (e.id == 21 && e.value == 1) m_intelH264.store(true);
        if (e.id == 5 && e.value == 1) m_instance->setSupports60FPS(true);
    }
}

int32_t IvraDirect::getAverageLatency() {
    std::lock_guard<std::mutex> lock(m_latencyLock);
    return m_latencyCount ? static_cast<int32_t>(m_latencySum / static_cast<double>(m_latencyCount)) : 0;
}

int32_t IvraDirect::getLargestLatency() {
    std::lock_guard<std::mutex> lock(m_latencyLock);
    return m_largestLatency;
}

double IvraDirect::getLatencyDeviation() {
    std::lock_guard<std::mutex> lock(m_latencyLock);
    if (!m_latencyCount || m_latencySquares == 0) return 0;
    const double n = static_cast<double>(m_latencyCount);
    const double v = m_latencySquares - m_latencySum * m_latencySum / n;
    return v > 0 ? std::sqrt(v) / n : 0;
}

size_t IvraDirect::latencyHistorySize(bool wireless) {
    std::lock_guard<std::mutex> lock(m_latencyLock);
    return wireless ? m_wirelessHistory.size() : m_wiredHistory.size();
}

std::string IvraDirect::clientVersionText() {
    std::lock_guard<std::mutex> lock(m_versionLock);
    return m_versionText;
}

void IvraDirect::wifiUpdateThread() {
    const Platform::sync::Waitable* events[] = {&m_wifiUpdate, &m_terminate};
    while (!terminating()) {
        const int32_t r = Platform::sync::WaitForAny(events, 0xFFFFFFFFu);
        if (r != Platform::sync::kWaitObject0 || terminating()) break;
        {
            // The buffer is copied first: the keep-alive's writer holds its lock while it sends, so the two
            // locks are never taken here in the other order.
            uint8_t keepAlive[sizeof m_keepAlive];
            {
                std::lock_guard<std::mutex> lock(m_keepAliveLock);
                std::memcpy(keepAlive, m_keepAlive, sizeof keepAlive);
            }
            std::lock_guard<std::mutex> send(m_sendMutex);
            const int fd = IvraManager::wirelessSocket();
            if (fd != -1) onSlot(Slot::Wireless, fd, [&] { (void)::send(fd, keepAlive, sizeof keepAlive, MSG_NOSIGNAL | MSG_DONTWAIT); });
        }
        m_wifiUpdate.Reset();
    }
}

void IvraDirect::backgroundWifiReceiveAsyncThread() {
    sleepMs(100);
    for (int i = 0; i < 2000 && !m_instance->display() && !terminating(); ++i) sleepMs(1);
    if (!m_instance->display()) return;
    while (!terminating() && IvraManager::currentSocket() != -1) {
        const int fd = IvraManager::wirelessSocket();
        // The user's backup Wi-Fi setting and the remote switch, as the controller answers them now.
        IvraControllerInterface* controller = IvraManager::services().controller;
        if (fd == -1 || IvraManager::isWirelessSessionActive() || !controller || !controller->backupWifiEnabled()) {
            m_terminate.Wait(100);
            continue;
        }
        // Waits for the background link to speak instead of polling it.
        pollfd p{fd, POLLIN, 0};
        int ready = 0;
        if (!onSlot(Slot::Wireless, fd, [&] { ready = ::poll(&p, 1, 100); }) || ready <= 0) continue;
        // Marked first, then checked: once the session moves onto this link its receive thread either sees
        // the mark (and waits for this read) or this thread sees the move (and leaves the link to it).
        m_backgroundReading.store(true);
        if (IvraManager::isWirelessSessionActive()) {
            m_backgroundReading.store(false);
            continue;
        }
        uint8_t raw[16];
        int error = 0;
        IvraDirectHeader header;
        if (receiveData(Slot::Wireless, raw, 16, &error, 1'500'000) == 16) {
            if (!IvraDirectPacket::readHeader(raw, header)) {
                // Out of step or hostile: the background link is given up.
                kLog.Normal("Header problem, invalid length found: %d", static_cast<int>(header.length));
                IvraManager::cleanupWirelessSockets();
            } else {
                std::vector<uint8_t> payload;
                try {
                    payload.resize(header.length + 1);
                } catch (const std::bad_alloc&) {
                    kLog.Normal("backgroundWifiReceiveAsyncThread Error allocating buffer memory!");
                    m_backgroundReading.store(false);
                    return;
                }
                if (receiveData(Slot::Wireless, payload.data(), static_cast<int32_t>(header.length), &error,
                                1'500'000) == static_cast<int32_t>(header.length)) {
                    bool ok = true;
                    if (header.type == IvraDisplayDataTypeEncrypted && m_hasKey) ok = decrypt(header, payload.data());
                    else if (m_hasKey) ok = !IvraDirectPacket::isInputOrControlType(header.type);
                    if (ok && header.type == IvraDisplayDataTypeKeepAliveReply)
                        processUpdate(header, payload.data(), true);
                    else if (ok && IvraManager::isWirelessSessionActive())
                        processPacket(header, payload.data());  // the session moved here during the read
                    else if (ok)
                        kLog.Normal("Non update packet received on background wifi interface (this is not normal)!.");
                }
            }
        } else if (error == kIvraConnectionReset) {
            IvraManager::cleanupWirelessSockets();
        }
        m_backgroundReading.store(false);
    }
}
