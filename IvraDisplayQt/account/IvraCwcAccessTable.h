// The two access codes of connect-with-code and the decision on an incoming request: attended access (the
// user accepts each request) and unattended access (accepted at once). Safe to use from any thread: the
// interface changes the codes on the GUI thread while session threads decide requests.
//
// An empty code never enables an access and never matches. Codes are compared in constant time.
//
// Wrong codes are counted by what the peer cannot choose: the network address the request came through
// and this PC's Device ID that it asked for (never by the e-mail text the peer sends). A requester
// whose code failed kMaxFailures times in a row is refused, whatever it sends, for kLockOutMs; and once
// kMaxFailuresPerDevicePerHour wrong codes for one Device ID fell within the last hour, every request
// for that Device ID is refused until the oldest of them is an hour old (a new Device ID starts afresh).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class IvraCwcAccessTable {
public:
    static constexpr int kMaxFailures = 5;
    static constexpr int64_t kLockOutMs = 15 * 60 * 1000;
    static constexpr int kMaxFailuresPerDevicePerHour = 20;
    static constexpr int64_t kHourMs = 60 * 60 * 1000;
    // Failure records kept at most (the oldest go first), so a stream of made-up requesters cannot grow it.
    static constexpr size_t kMaxTrackedRequesters = 4096;

    // LockedOut: this requester; DeviceLockedOut: every requester of that Device ID.
    enum class Outcome { Refused, LockedOut, DeviceLockedOut, Attended, Unattended };
    struct Decision {
        Outcome outcome = Outcome::Refused;
        bool accepted() const { return outcome == Outcome::Attended || outcome == Outcome::Unattended; }
        bool attended() const { return outcome == Outcome::Attended; }
    };
    struct Access {
        bool enabled = false;
        std::string code;
    };

    // False (and the access off) when enabling with an empty code.
    bool setAttended(bool enabled, const std::string& code);
    bool setUnattended(bool enabled, const std::string& code);
    Access attended() const;
    Access unattended() const;
    bool anyEnabled() const;

    // address: the network address (or relay route) the request came through; deviceId: this PC's
    // Device ID that the request was for.
    Decision decide(const std::string& code, const std::string& address, const std::string& deviceId, int64_t nowMs);
    bool isLockedOut(const std::string& address, const std::string& deviceId, int64_t nowMs) const;

private:
    struct Failures {
        int count = 0;
        int64_t lastMs = 0;
        int64_t lockedUntilMs = 0;
    };
    static bool Matches(const std::string& given, const std::string& stored);
    static std::string RequesterKey(const std::string& address, const std::string& deviceId);
    bool DeviceLockedOut(const std::string& deviceId, int64_t nowMs) const;  // m_lock held
    void NoteDeviceFailure(const std::string& deviceId, int64_t nowMs);     // m_lock held

    mutable std::mutex m_lock;
    Access m_attended, m_unattended;
    std::map<std::string, Failures> m_failures;
    // Per Device ID: the times of its latest wrong codes (at most kMaxFailuresPerDevicePerHour).
    std::map<std::string, std::deque<int64_t>> m_deviceFailures;
};
