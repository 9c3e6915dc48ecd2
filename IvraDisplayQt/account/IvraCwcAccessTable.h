// The two access codes of connect-with-code and the decision on an incoming request: attended access (the
// user accepts each request) and unattended access (accepted at once). Safe to use from any thread: the
// interface changes the codes on the GUI thread while session threads decide requests.
//
// An empty code never enables an access and never matches. Codes are compared in constant time. A
// requester whose code failed kMaxFailures times in a row is refused, whatever it sends, for kLockOutMs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class IvraCwcAccessTable {
public:
    static constexpr int kMaxFailures = 5;
    static constexpr int64_t kLockOutMs = 15 * 60 * 1000;
    // Failure records kept at most (the oldest go first), so a stream of made-up requesters cannot grow it.
    static constexpr size_t kMaxTrackedRequesters = 4096;

    enum class Outcome { Refused, LockedOut, Attended, Unattended };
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

    // requester: who asks (the requester's identifier and address, as the caller knows them).
    Decision decide(const std::string& code, const std::string& requester, int64_t nowMs);
    bool isLockedOut(const std::string& requester, int64_t nowMs) const;

private:
    struct Failures {
        int count = 0;
        int64_t lastMs = 0;
        int64_t lockedUntilMs = 0;
    };
    static bool Matches(const std::string& given, const std::string& stored);

    mutable std::mutex m_lock;
    Access m_attended, m_unattended;
    std::map<std::string, Failures> m_failures;
};
