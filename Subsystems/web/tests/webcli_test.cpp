// ivra-webcli as a separate process against the test service: sign-in, configuration, web socket.
#include "Subsystems/web/tests/web_fixture.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

using namespace IvraTest;

namespace {
// Runs the tool with the arguments (no shell: each argument is quoted for popen's /bin/sh safely).
std::string RunCli(const std::vector<std::string>& args, int* status) {
    std::string command = IVRA_WEBCLI_PATH;
    for (const auto& a : args) {
        std::string q = "'";
        for (char c : a) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        command += " " + q + "'";
    }
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 512> buf;
    for (size_t n; p && (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    const int rc = p ? pclose(p) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}
}  // namespace

class WebCliTest : public WebTest {};

TEST_F(WebCliTest, SignInConfigAndWebSocket) {
    StartService();
    m_service->SetV2Configuration(R"({"meta": {"pc-enable-clipboard-sync": true, "pc-maximum-encode-failures": 3}})");
    m_service->SetDevicesJson(
        R"([{"device_name":"T","device_uuid":"t1","public_token":"p","server_info":{"public_port":1,"internal_port":2,"supports_proxies":true}}])");
    const std::string base = m_service->BaseUrl();
    int status = 0;
    EXPECT_EQ(RunCli({"--base", base, "--ca", m_cert, "signin", kEmail, "wrong"}, &status), "result=4\nsigned_in=0\n");
    EXPECT_EQ(RunCli({"--base", base, "signin", kEmail, kPassword}, &status), "result=6\nsigned_in=0\n");  // untrusted
    EXPECT_EQ(RunCli({"--base", base, "--ca", m_cert, "signin", kEmail, kPassword}, &status), "result=1\nsigned_in=1\n");
    EXPECT_EQ(status, 0);
    const std::string config = RunCli({"--base", base, "--ca", m_cert, "config"}, &status);
    EXPECT_EQ(config, "result=1\npc-enable-clipboard-sync=true\npc-maximum-encode-failures=3\n");
    EXPECT_EQ(RunCli({"--base", base, "--ca", m_cert, "ws", "1"}, &status), "result=1\ndevices=1\n");
    // The kept token is sealed: no file under the root holds it in the clear.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir + "/root")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream f(entry.path());
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("tok-"), std::string::npos) << entry.path();
    }
}
