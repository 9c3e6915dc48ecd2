#include "Platform/clipboard/clipboard.h"

#include "Platform/display/display.h"

#include "Platform/clipboard/tests/clipboard_test_support.h"
#include "Platform/clipboard/tests/run_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace pc = Platform::clipboard;

namespace {

using ClipboardTest = clipboard_test::ClipboardXTest;

TEST_F(ClipboardTest, ChangeByAnotherClientIsSeenAndRead) {
    int error = 0;
    auto watcher = pc::Watcher::Create(&error);
    ASSERT_TRUE(watcher) << error;
    Copy("h\xc3\xa9llo from xclip");
    ASSERT_EQ(watcher->Wait(30000), pc::Watcher::kChanged);
    EXPECT_TRUE(pc::OffersText(2000));
    std::string text;
    ASSERT_EQ(pc::ReadText(text, 1024, 2000), pc::kOk);
    EXPECT_EQ(text, "h\xc3\xa9llo from xclip");
    EXPECT_EQ(pc::ReadText(text, 4, 2000), pc::kErrorTooLarge);
    EXPECT_TRUE(text.empty() || text == "h\xc3\xa9llo from xclip");

    // A change can still be queued: another test process that ended while it owned the clipboard
    // makes one, and it may have come before or after the copy above. Changes come before the stop.
    std::thread stopper([&] { watcher->Stop(); });
    pc::Watcher::Result result = pc::Watcher::kTimedOut;
    for (int i = 0; i < 3 && (result = watcher->Wait(5000)) == pc::Watcher::kChanged; ++i) {
    }
    EXPECT_EQ(result, pc::Watcher::kStopped);
    stopper.join();
}

TEST_F(ClipboardTest, TextWrittenHereIsReadByAnotherClient) {
    ASSERT_EQ(pc::WriteText("written by the program \xe2\x9c\x93"), pc::kOk);
    EXPECT_EQ(RunCommand("xclip -selection clipboard -o"), "written by the program \xe2\x9c\x93");
    EXPECT_EQ(RunCommand("xclip -selection clipboard -o -t STRING"), "written by the program ?");
    std::string text;
    ASSERT_EQ(pc::ReadText(text, 1024, 2000), pc::kOk);  // served by this process's own owner
    EXPECT_EQ(text, "written by the program \xe2\x9c\x93");
}

TEST_F(ClipboardTest, ImagesAreNotText) {
    Copy(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
    EXPECT_FALSE(pc::OffersText(2000));
}

}  // namespace
