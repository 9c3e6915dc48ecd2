#include "Subsystems/utility/IvraClipboard.h"

#include "Platform/clipboard/clipboard.h"
#include "Platform/display/display.h"
#include "Subsystems/utility/Ivra_Log.h"

#include "Platform/clipboard/tests/clipboard_test_support.h"
#include "Platform/clipboard/tests/run_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace Ivra::Utility;

namespace {

// Collects the callback's deliveries.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<int, std::string>> items;  // type, bytes with the zero byte

    IvraClipboard::ChangeCallback Callback() {
        return [this](int type, const uint8_t* bytes, size_t count) {
            std::lock_guard<std::mutex> lock(mutex);
            items.emplace_back(type, std::string(reinterpret_cast<const char*>(bytes), count));
            cv.notify_all();
        };
    }
    bool Next(std::pair<int, std::string>& item, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !items.empty(); })) return false;
        item = items.front();
        items.pop_front();
        return true;
    }
    // The next delivery that carries text. Empty deliveries (our own echoes, and the change a test
    // process of the clipboard layer causes when it ends while owning an empty selection) are skipped.
    bool NextText(std::pair<int, std::string>& item, int timeoutMs = 5000) {
        do {
            if (!Next(item, timeoutMs)) return false;
        } while (item.second == std::string(1, '\0'));
        return true;
    }
};

class ClipboardListenerTest : public clipboard_test::ClipboardXTest {
protected:
    void SetUp() override {
        ClipboardXTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/ivra-cliplog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_logPath = m_dir + "/clipboard.log";
        log_enable_all_modules(true);
        const std::wstring w(m_logPath.begin(), m_logPath.end());
        log_start(w.c_str(), 3);
        m_clipboard = std::make_unique<IvraClipboard>(m_deliveries.Callback());
    }
    void TearDown() override {
        m_clipboard.reset();
        ClipboardXTest::TearDown();
        log_stop();
        log_set_level(1);
        if (!m_dir.empty()) {
            unlink(m_logPath.c_str());
            rmdir(m_dir.c_str());
        }
    }
    void StartListening() {
        m_clipboard->Start();
        for (int i = 0; i < 500 && !m_clipboard->IsListening(); ++i) {
            m_clipboard->m_pumpThread.WaitForFinish(10);  // bounded wait for the pump to register
        }
        ASSERT_TRUE(m_clipboard->IsListening());
    }
    // Ends the log and reads it.
    std::string Log() {
        log_stop();
        std::ifstream f(m_logPath);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    Deliveries m_deliveries;
    std::unique_ptr<IvraClipboard> m_clipboard;
    std::string m_dir, m_logPath;
};

TEST_F(ClipboardListenerTest, CopyByAnotherClientReachesTheCallbackAndIsNotLogged) {
    StartListening();
    Copy("secret text \xc3\xa9 from another client");
    std::pair<int, std::string> item;
    ASSERT_TRUE(m_deliveries.NextText(item));
    EXPECT_EQ(item.first, 1);
    EXPECT_EQ(item.second, std::string("secret text \xc3\xa9 from another client") + '\0');
    m_clipboard->Stop();
    EXPECT_FALSE(m_clipboard->IsListening());
    const std::string log = Log();
    EXPECT_NE(log.find("Clipboard handler registered successfully"), std::string::npos);
    EXPECT_NE(log.find("Clipboard data found: [33 characters]"), std::string::npos);
    EXPECT_NE(log.find("Clipboard handler deregistered successfully"), std::string::npos);
    EXPECT_EQ(log.find("secret text"), std::string::npos);
}

TEST_F(ClipboardListenerTest, OwnWriteIsReadByOthersAndNotEchoed) {
    StartListening();
    // The echo is known by time: on a loaded machine the pump may read the change well after 100 ms.
    m_clipboard->m_echoWindowMs = 30000;
    m_clipboard->SetClipboardText(L"from the peer \u2713");
    EXPECT_EQ(RunCommand("xclip -selection clipboard -o"), "from the peer \xe2\x9c\x93");
    std::pair<int, std::string> item;
    ASSERT_TRUE(m_deliveries.Next(item));
    EXPECT_EQ(item.second, std::string(1, '\0'));  // the echo arrives empty
    std::wstring forced;
    m_clipboard->GetClipboardText(forced, true);
    EXPECT_EQ(forced, L"from the peer \u2713");

    // Outside the echo window the same text counts as the user's copy.
    m_clipboard->m_echoWindowMs = 0;
    Copy("from the peer \xe2\x9c\x93");
    ASSERT_TRUE(m_deliveries.NextText(item));
    EXPECT_EQ(item.second, std::string("from the peer \xe2\x9c\x93") + '\0');
    EXPECT_EQ(Log().find("from the peer"), std::string::npos);
}

TEST_F(ClipboardListenerTest, ImagesGiveNoCallbackAndOversizedTextIsDropped) {
    StartListening();
    Copy("\x89PNG\r\n\x1a\n", "image/png");
    Copy("after the image");
    std::pair<int, std::string> item;
    const std::string after = std::string("after the image") + '\0';
    ASSERT_TRUE(m_deliveries.NextText(item));
    EXPECT_EQ(item.second, after);  // nothing came for the image

    Copy(std::string(kMaxClipboardTextBytes + 10, 'x'));
    // A late read of the image's change may already have found the next text, so that text can come
    // twice; the oversized text comes empty.
    do {
        ASSERT_TRUE(m_deliveries.Next(item, 10000));
    } while (item.second == after);
    EXPECT_EQ(item.second, std::string(1, '\0'));

    Copy("");  // an empty clipboard text arrives empty
    ASSERT_TRUE(m_deliveries.Next(item));
    EXPECT_EQ(item.second, std::string(1, '\0'));
    Copy(std::string(kMaxClipboardTextBytes + 10, 'x'));
    ASSERT_TRUE(m_deliveries.Next(item, 10000));

    m_clipboard->SetClipboardText(std::wstring(kMaxClipboardTextBytes + 1, L'y'));  // refused
    EXPECT_EQ(RunCommand("xclip -selection clipboard -o | head -c 1"), "x");
}

// Stop wins whenever it comes, also before the pump has registered; a destructor right after Start leaves
// no thread behind that uses the freed object.
TEST_F(ClipboardListenerTest, StopDirectlyAfterStartEndsThePump) {
    for (int i = 0; i < 20; ++i) {
        m_clipboard->Start();
        m_clipboard->Stop();
        EXPECT_FALSE(m_clipboard->m_pumpThread.IsRunning()) << "round " << i;
        EXPECT_FALSE(m_clipboard->IsListening()) << "round " << i;
    }
    for (int i = 0; i < 20; ++i) {
        auto clipboard = std::make_unique<IvraClipboard>(m_deliveries.Callback());
        clipboard->Start();
        clipboard.reset();
    }
    StartListening();  // and it still starts afterwards
}

TEST_F(ClipboardListenerTest, StartStopAndRestart) {
    m_clipboard->Stop();  // no window: nothing, and no line
    EXPECT_EQ(Log().find("deregistered"), std::string::npos);
    StartListening();
    m_clipboard->Start();  // the pump runs: nothing happens
    m_clipboard->Stop();
    EXPECT_EQ(m_clipboard->m_pumpThread.WaitForFinish(5000), 0);
    EXPECT_FALSE(m_clipboard->IsListening());
    StartListening();
    Copy("listening again");
    std::pair<int, std::string> item;
    ASSERT_TRUE(m_deliveries.NextText(item));
    EXPECT_EQ(item.second, std::string("listening again") + '\0');
}

}  // namespace
