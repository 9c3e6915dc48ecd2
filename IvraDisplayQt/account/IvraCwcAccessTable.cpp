#include "IvraDisplayQt/account/IvraCwcAccessTable.h"

#include <algorithm>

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

bool IvraCwcAccessTable::isLockedOut(const std::string& requester, int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_failures.find(requester);
    return it != m_failures.end() && it->second.lockedUntilMs > nowMs;
}

IvraCwcAccessTable::Decision IvraCwcAccessTable::decide(const std::string& code, const std::string& requester,
                                                        int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    Decision d;
    auto it = m_failures.find(requester);
    if (it != m_failures.end() && it->second.lockedUntilMs > nowMs) {
        d.outcome = Outcome::LockedOut;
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
