// What tests of the X clipboard share: the skip without a display or xclip (the other client of the tests),
// the screen to the test alone, and the clipboard taken back afterwards.
#pragma once

#include "Platform/clipboard/clipboard.h"
#include "Platform/display/display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace clipboard_test {

class ClipboardXTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
        if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is not installed";
        m_lock = std::make_unique<Platform::display::ScreenLock>();
        ASSERT_TRUE(m_lock->Ok());
    }
    void TearDown() override {
        // Taking the clipboard back ends any xclip that still serves it.
        if (m_lock) Platform::clipboard::WriteText("");
    }
    std::unique_ptr<Platform::display::ScreenLock> m_lock;
};

}  // namespace clipboard_test
