#include "Subsystems/utility/Ivra_Log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A fresh log file per test, in a temporary folder.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-logtest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/test.log";
        log_enable_all_modules(true);
    }
    void TearDown() override {
        log_stop();
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
        log_set_level(1);
    }
    void Start(int level) {
        const std::wstring w(m_path.begin(), m_path.end());
        log_start(w.c_str(), level);
    }
    std::string StopAndRead() {
        log_stop();
        return ReadFile(m_path);
    }
    std::string m_dir, m_path;
};

TEST_F(LogTest, LineFormatHasTimeAndRightAlignedTag) {
    Start(1);
    log_m(L"utils", L"hello wide");
    const std::string text = StopAndRead();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[\d\d-\d\d-\d\d\.\d{3}        utils\]: hello wide\n)")))
        << text;
}

}  // namespace
