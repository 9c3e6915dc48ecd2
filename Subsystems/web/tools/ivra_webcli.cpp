// ivra-webcli: drives the web-services manager from a shell (a test program, not installed).
//
//   ivra-webcli --base https://HOST:PORT [--ca FILE] [--email EMAIL] signin EMAIL PASSWORD
//   ivra-webcli --base https://HOST:PORT [--ca FILE] config
//   ivra-webcli --base https://HOST:PORT [--ca FILE] ws SECONDS
//
// signin prints "result=N" and "signed_in=0|1" and keeps the token, sealed for this user, under the
// local application data; config prints the result and each remote feature flag as NAME=VALUE; ws
// checks the kept token, holds the device web socket for SECONDS and prints "result=N" and "devices=N"
// (the devices of the last list the services pushed).
#include "Platform/paths/paths.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/web/IvraWebManager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

std::string TokenFile() { return Platform::paths::LocalAppData() + "/ivra/webcli-token"; }

bool SaveToken(const std::string& token) {
    const std::string sealed = ProtectString(token);
    if (sealed.empty()) return false;
    Platform::paths::MakeFolders(Platform::paths::LocalAppData() + "/ivra", 0700);
    const std::string path = TokenFile();
    const std::string temp = path + ".new";
    {
        const mode_t old = umask(077);
        std::ofstream f(temp, std::ios::trunc);
        umask(old);
        f << sealed;
        if (!f) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::string LoadToken() {
    std::ifstream f(TokenFile());
    std::string sealed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string token;
    UnprotectString(sealed, token);
    return token;
}

class CountingDelegate : public Ivra::Web::Ivra_IDevicePushDelegate {
public:
    void OnDeviceListReceived(const std::vector<IvraWebDevice>& devices) override { m_devices.store(int(devices.size())); }
    void OnProxyJoinReceived(const IvraProxyRouteInfo&) override {}
    std::atomic<int> m_devices{0};
};

int Usage() {
    std::fprintf(stderr,
                 "usage: ivra-webcli --base https://HOST:PORT [--ca FILE] signin EMAIL PASSWORD | config | ws SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base, ca;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--base" && i + 1 < argc) {
            base = argv[++i];
        } else if (a == "--ca" && i + 1 < argc) {
            ca = argv[++i];
        } else {
            break;
        }
    }
    if (i >= argc) return Usage();
    const std::string command = argv[i++];
    if (const char* logFile = std::getenv("IVRA_WEBCLI_LOG")) {
        const std::wstring path = Utf8ToWide(logFile);
        log_enable_all_modules(true);
        log_start(path.c_str(), 2);
    }
    int exitCode = 0;
    {
        IvraWebManager manager(false);
        manager.SetServicesBaseOverride(Utf8ToWide(base));
        manager.SetTrustedCAFile(ca);
        manager.SetAppVersion(L"3.0.9.1");
        manager.SetServerEnvironment(IVRA_ENV_PRODUCTION);
        manager.SetThisDeviceName(L"ivra-webcli");
        if (command == "signin" && i + 2 <= argc) {
            manager.SetUserCredentials(Utf8ToWide(argv[i]), Utf8ToWide(argv[i + 1]));
            const IvraWebResult r = manager.SignIn();
            if (r == IWR_OK && !SaveToken(manager.GetAuthToken())) std::fprintf(stderr, "could not keep the token\n");
            std::printf("result=%d\nsigned_in=%d\n", int(r), manager.IsSignedIn() ? 1 : 0);
        } else if (command == "config") {
            const std::string token = LoadToken();
            if (!token.empty()) manager.SetAuthToken(token);
            IvraV2Configuration config;
            const IvraWebResult r = manager.GetV2Configuration(config);
            if (r == IWR_OK) manager.ApplyV2Configuration(config);
            std::printf("result=%d\n", int(r));
            for (const auto& flag : manager.GetFeatureFlags()) {
                std::wstring text;
                bool b = false;
                int32_t n = 0;
                if (flag.GetBoolValue(b)) text = b ? L"true" : L"false";
                else if (flag.GetIntValue(n)) text = std::to_wstring(n);
                else flag.GetStringValue(text);
                std::printf("%s=%s\n", WideToUtf8(flag.GetName()).c_str(), WideToUtf8(text).c_str());
            }
        } else if (command == "ws" && i + 1 <= argc) {
            const int seconds = std::atoi(argv[i]);
            CountingDelegate delegate;
            manager.SetDevicePushDelegate(&delegate);
            manager.SetAuthToken(LoadToken());
            IvraWebResult r = manager.CheckAuthToken();
            if (r == IWR_OK) {
                SaveToken(manager.GetAuthToken());
                r = manager.ConnectDeviceWebSocket();
            }
            if (r == IWR_OK) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
                while (std::chrono::steady_clock::now() < end) {
                    // A socket the services closed is opened again, as the publishing code does.
                    if (!manager.IsDeviceWebSocketConnected()) manager.ConnectDeviceWebSocket();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                manager.SignOut();
            }
            manager.SetDevicePushDelegate(nullptr);
            std::printf("result=%d\ndevices=%d\n", int(r), delegate.m_devices.load());
        } else {
            exitCode = Usage();
        }
    }
    std::fflush(stdout);
    log_stop();
    return exitCode;
}
