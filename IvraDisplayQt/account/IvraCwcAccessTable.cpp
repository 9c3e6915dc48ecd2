#include "IvraDisplayQt/account/IvraCwcAccessTable.h"

#include <algorithm>
#include <iterator>

bool IvraCwcAccessTable::setAttended(bool enabled, const std::string& code) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_attended.code = code;
    m_attended.enabled = enabled && !code.empty();
    return m_attended.enabled == enabled;
}

bool IvraCwcAccessTable::setUnattended(bool enabled, const std::string& code) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_unattended.code = code;
    m_unattended.enabled = enabled && !code.empty();
    return m_unattended.enabled == enabled;
}

IvraCwcAccessTable::Access IvraCwcAccessTable::attended() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_attended;
}

IvraCwcAccessTable::Access IvraCwcAccessTable::unattended() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_unattended;
}

bool IvraCwcAccessTable::anyEnabled() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_attended.enabled || m_unattended.enabled;
}

bool IvraCwcAccessTable::Matches(const std::string& given, const std::string& stored) {
    if (given.empty() || stored.empty()) return false;
    // Every byte of the longer text is looked at, whatever differs first.
    const size_t n = std::max(given.size(), stored.size());
    unsigned diff = given.size() == stored.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
        diff |= unsigned(a ^ b);
    }
    return diff == 0;
}

std::string IvraCwcAccessTable::RequesterKey(const std::string& address, const std::string& deviceId) {
    std::string key = deviceId;
    key.push_back('\0');
    return key + address;
}

bool IvraCwcAccessTable::DeviceLockedOut(const std::string& deviceId, int64_t nowMs) const {
    const auto it = m_deviceFailures.find(deviceId);
    return it != m_deviceFailures.end() && it->second.size() >= size_t(kMaxFailuresPerDevicePerHour) &&
           nowMs - it->second.front() < kHourMs;
}

void IvraCwcAccessTable::NoteDeviceFailure(const std::string& deviceId, int64_t nowMs) {
    // Device IDs are this PC's own (one at a time, a new one after each regeneration): a handful.
    if (m_deviceFailures.size() >= 16 && !m_deviceFailures.count(deviceId))
        for (auto f = m_deviceFailures.begin(); f != m_deviceFailures.end();)
            f = nowMs - f->second.back() >= kHourMs ? m_deviceFailures.erase(f) : std::next(f);
    std::deque<int64_t>& times = m_deviceFailures[deviceId];
    times.push_back(nowMs);
    while (times.size() > size_t(kMaxFailuresPerDevicePerHour)) times.pop_front();
}

bool IvraCwcAccessTable::isLockedOut(const std::string& address, const std::string& deviceId, int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (DeviceLockedOut(deviceId, nowMs)) return true;
    const auto it = m_failures.find(RequesterKey(address, deviceId));
    return it != m_failures.end() && it->second.lockedUntilMs > nowMs;
}

IvraCwcAccessTable::Decision IvraCwcAccessTable::decide(const std::string& code, const std::string& address,
                                                        const std::string& deviceId, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    Decision d;
    const std::string requester = RequesterKey(address, deviceId);
    auto it = m_failures.find(requester);
    if (it != m_failures.end() && it->second.lockedUntilMs > nowMs) {
        d.outcome = Outcome::LockedOut;
        return d;
    }
    // Checked before the code: while the Device ID is shut, not even the right code gets through, so a
    // guesser spread over many addresses learns nothing more.
    if (DeviceLockedOut(deviceId, nowMs)) {
        d.outcome = Outcome::DeviceLockedOut;
        return d;
    }
    const bool attended = m_attended.enabled && Matches(code, m_attended.code);
    const bool unattended = m_unattended.enabled && Matches(code, m_unattended.code);
    // Both enabled with equal codes: unattended wins (no prompt for a code that opens without one).
    if (unattended)
        d.outcome = Outcome::Unattended;
    else if (attended)
        d.outcome = Outcome::Attended;
    if (d.accepted()) {
        if (it != m_failures.end()) m_failures.erase(it);
        return d;
    }
    NoteDeviceFailure(deviceId, nowMs);
    if (it == m_failures.end()) {
        if (m_failures.size() >= kMaxTrackedRequesters) {
            auto oldest = m_failures.begin();
            for (auto f = m_failures.begin(); f != m_failures.end(); ++f)
                if (f->second.lastMs < oldest->second.lastMs && f->second.lockedUntilMs <= nowMs) oldest = f;
            m_failures.erase(oldest);
        }
        it = m_failures.emplace(requester, Failures{}).first;
    }
    // A lock-out that ran out starts the count afresh.
    if (it->second.lockedUntilMs != 0 && it->second.lockedUntilMs <= nowMs) it->second = Failures{};
    it->second.lastMs = nowMs;
    if (++it->second.count >= kMaxFailures) it->second.lockedUntilMs = nowMs + kLockOutMs;
    return d;
}
