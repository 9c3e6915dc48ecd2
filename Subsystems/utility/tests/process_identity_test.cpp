#include "Subsystems/utility/Ivra_ProcessIdentity.h"

#include "Subsystems/utility/tests/test_support.h"

namespace {

using ProcessIdentityTest = IvraTest::TempRootTest;

TEST_F(ProcessIdentityTest, RootWithoutTheServiceMarkerIsNotSystem) {
    EXPECT_FALSE(Ivra_Process::IsUserSystem());
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Ivra_Process]: User is SYSTEM = 0"), std::string::npos) << log;
}

TEST_F(ProcessIdentityTest, ServiceMarkerAsRootIsSystemAndTheAnswerIsKept) {
    setenv("IVRA_SERVICE_IDENTITY", "LocalSystem", 1);
    const bool expected = geteuid() == 0;
    EXPECT_EQ(Ivra_Process::IsUserSystem(), expected);
    // Computed once: a changed environment does not change the answer, and it is logged once.
    unsetenv("IVRA_SERVICE_IDENTITY");
    EXPECT_EQ(Ivra_Process::IsUserSystem(), expected);
    EXPECT_EQ(Ivra_Process::IsUserSystem(), expected);
    const std::string log = TakeLog();
    EXPECT_EQ(Count(log, "User is SYSTEM = "), 1u) << log;
    EXPECT_NE(log.find(expected ? "User is SYSTEM = 1" : "User is SYSTEM = 0"), std::string::npos);
}

TEST_F(ProcessIdentityTest, ServiceMarkerWithoutRootIsNotSystem) {
    setenv("IVRA_SERVICE_IDENTITY", "LocalSystem", 1);
    EXPECT_EQ(AsOtherUser([] { return Ivra_Process::IsUserSystem() ? 1 : 0; }), 0);
}

}  // namespace
