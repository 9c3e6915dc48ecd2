// ivra-webcli as a separate process against the test service: sign-in, configuration, web socket; the
// service program and the sign-in store tool that a shell uses beside it.
#include "Subsystems/web/tests/web_fixture.h"

#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {
// A program whose standard input is a pipe this test holds: the program reads the first line written to
// it, and closing the pipe ends a program that serves until its input closes.
struct PipedProgram {
    pid_t pid = -1;
    int input = -1;
    PipedProgram(const std::vector<std::string>& args, const std::string& outFile) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[0]);
        input = fds[1];
    }
    void write(const std::string& text) const { (void)!::write(input, text.data(), text.size()); }
    // Closes the input; the exit code (-1 when it had to be killed).
    int finish() {
        if (input >= 0) close(input);
        input = -1;
        if (pid <= 0) return -1;
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    ~PipedProgram() { finish(); }
};

std::string FileText(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
}  // namespace

// What a demo of two PCs does from a shell: the service program takes the account's password (not its hash)
// on its input, and the store tool leaves a sign-in in the program's settings that opens with this user's key.
TEST_F(WebCliTest, ServiceProgramWithAPlainPasswordAndAStoredSignIn) {
    ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir, &m_cert, &m_key));
    const std::string out = m_dir + "/service.out";
    PipedProgram service({IVRA_TEST_ACCOUNT_SERVICE_PATH, "--cert", m_cert, "--key", m_key, "--account-password", kEmail,
                          "--list-published"},
                         out);
    ASSERT_GT(service.pid, 0);
    service.write(std::string(kPassword) + "\n");
    ASSERT_TRUE(WaitUntil([&] { return FileText(out).rfind("port=", 0) == 0 && FileText(out).back() == '\n'; }))
        << FileText(out);
    const std::string base = "https://localhost:" + std::to_string(std::atoi(FileText(out).c_str() + 5));
    int status = 0;
    EXPECT_EQ(RunCli({"--base", base, "--ca", m_cert, "signin", kEmail, kPassword}, &status), "result=1\nsigned_in=1\n");
    EXPECT_EQ(RunCli({"--base", base, "--ca", m_cert, "signin", kEmail, "correct horse "}, &status), "result=4\nsigned_in=0\n");
    EXPECT_EQ(service.finish(), 0) << "the service ends when its input closes";

    // No password on the input: nothing is served.
    PipedProgram none({IVRA_TEST_ACCOUNT_SERVICE_PATH, "--cert", m_cert, "--key", m_key, "--account-password", kEmail}, out);
    EXPECT_EQ(none.finish(), 2);

    // The stored sign-in: the settings the program reads, the password sealed (never in the clear).
    auto store = [&](const std::string& input, const std::vector<std::string>& args) {
        std::string command = (input.empty() ? std::string("true") : "printf '%s\\n' '" + input + "'") + " | " +
                              IVRA_TEST_STORE_SIGNIN_PATH;
        for (const auto& a : args) command += " '" + a + "'";
        const int rc = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    EXPECT_EQ(store("", {"--base", base, "--ca", m_cert, "--email", kEmail}), 2);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/root/AppData/Roaming/ivra/ivra.ini"));
    EXPECT_EQ(store("s3cret pass", {"--base", base, "--ca", m_cert, "--email", kEmail, "--set", "UsbMuxAddress=127.0.0.1:27015"}),
              0);
    const std::string ini = FileText(m_dir + "/root/AppData/Roaming/ivra/ivra.ini");
    EXPECT_NE(ini.find("[General]"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("s3cret"), std::string::npos) << ini;
    IvraSettingsStore settings;
    auto value = [&](const char* key) { return settings.value(IvraSettingsStore::MainStore, key).toString().toStdString(); };
    EXPECT_EQ(value("ServicesBaseURL"), base);
    EXPECT_EQ(value("ServicesCAFile"), m_cert);
    EXPECT_EQ(value("IvraEmailForRDP"), kEmail);
    EXPECT_EQ(value("UsbMuxAddress"), "127.0.0.1:27015");
    std::string password;
    EXPECT_TRUE(UnprotectString(value("IvraPasswordForRDP"), password));
    EXPECT_EQ(password, "s3cret pass");
}
