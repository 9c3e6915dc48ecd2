#include "Platform/identity/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Sets or clears the marker for one test and restores what was there.
class MarkerGuard {
public:
    explicit MarkerGuard(const char* value) {
        if (const char* old = getenv(Platform::identity::kServiceIdentityVariable)) m_old = old;
        if (value) {
            setenv(Platform::identity::kServiceIdentityVariable, value, 1);
        } else {
            unsetenv(Platform::identity::kServiceIdentityVariable);
        }
    }
    ~MarkerGuard() {
        if (m_old) {
            setenv(Platform::identity::kServiceIdentityVariable, m_old->c_str(), 1);
        } else {
            unsetenv(Platform::identity::kServiceIdentityVariable);
        }
    }

private:
    std::optional<std::string> m_old;
};

TEST(Identity, ServiceIdentityNeedsTheMarkerAndRoot) {
    const bool root = geteuid() == 0;
    struct Case {
        const char* marker;
        bool expected;
    } cases[] = {
        {nullptr, false},           // root alone is never the service identity
        {"", false},
        {"localsystem", false},     // the value is exact
        {"LocalSystem ", false},
        {"1", false},
        {"LocalSystem", root},
    };
    for (const Case& c : cases) {
        MarkerGuard guard(c.marker);
        EXPECT_EQ(Platform::identity::IsServiceIdentity(), c.expected) << (c.marker ? c.marker : "(unset)");
    }
}

TEST(Identity, SidsFollowTheIdentity) {
    {
        MarkerGuard guard(nullptr);
        EXPECT_EQ(Platform::identity::CurrentSid(), Platform::identity::SidForUser(geteuid()));
        EXPECT_NE(Platform::identity::CurrentSid(), Platform::identity::kLocalSystemSid);
    }
    if (geteuid() == 0) {
        MarkerGuard guard("LocalSystem");
        EXPECT_EQ(Platform::identity::CurrentSid(), Platform::identity::kLocalSystemSid);
    }
    EXPECT_NE(Platform::identity::SidForUser(1000), Platform::identity::SidForUser(1001));
}

}  // namespace
