#include "Subsystems/utility/Ivra_Version.h"

#include <gtest/gtest.h>

TEST(Version, BothTextForms) {
    EXPECT_EQ(GetVersionString(), L"3.0.9.1");
    EXPECT_EQ(GetVersionStringA(), "v3.0.9.1");
    EXPECT_EQ(&GetVersionString(), &GetVersionString());  // built once
}
