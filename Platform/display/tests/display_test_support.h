// What tests on the X display share: the skip without a display, and a runtime folder (named objects,
// the display store) of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace display_test {

// Skips without a display; else IVRA_RUNTIME_DIR is a fresh folder (m_dir, named after the group of
// tests) for the test, removed afterwards.
class RuntimeDirXTest : public ::testing::Test {
protected:
    explicit RuntimeDirXTest(const char* group) : m_group(group) {}
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
        std::string pattern = "/tmp/ivra-" + m_group + "-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        setenv("IVRA_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    std::string m_group;
    std::string m_dir;
};

}  // namespace display_test
