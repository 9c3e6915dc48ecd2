// bench_web: the web services on loopback against the test account service.
//  - 1000 PING->PONG round trips on the device web socket's transport: median and p99, as ratios to one
//    HTTPS request/answer round trip that curl measures on the same service (time_starttransfer -
//    time_pretransfer, on an established TLS connection);
//  - a sign-in (fresh TLS connection, POST, answer) against curl posting the same body to the same URL
//    (curl's time_total, which leaves out its process start).
#include "Platform/https/https.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/web/IvraWebManager.h"
#include "Subsystems/web/Ivra_ServicesWebSocket.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}
std::string Quote(const std::string& a) {
    std::string q = "'";
    for (char c : a) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
// Runs curl and returns what it printed.
std::string Curl(const std::string& args) {
    FILE* p = popen(("curl -s -o /dev/null " + args).c_str(), "r");
    std::string out;
    std::array<char, 256> buf;
    for (size_t n; p && (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    if (p) pclose(p);
    return out;
}
}  // namespace

int main() {
    char tmpl[] = "/tmp/ivra-bench-web-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    setenv("IVRA_ROOT", (dir + "/root").c_str(), 1);
    setenv("IVRA_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    std::filesystem::create_directories(dir + "/root");
    std::filesystem::create_directories(dir + "/run");
    std::string cert, key;
    if (!IvraTestPeer::MakeSelfSignedCertificate(dir, &cert, &key)) {
        std::fprintf(stderr, "openssl could not make a certificate\n");
        return 1;
    }
    const std::string email = "bench@example.com", password = "bench password";
    const std::string hash = HashAccountPassword(password);
    IvraTestPeer::TestAccountService service;
    service.SetAccount(email, hash);
    if (!service.Start(cert, key)) return 1;
    const std::string base = service.BaseUrl();

    IvraWebManager manager(false);
    manager.SetServicesBaseOverride(Utf8ToWide(base));
    manager.SetTrustedCAFile(cert);
    manager.SetAppVersion(L"3.0.9.1");
    manager.SetThisDeviceName(L"bench");
    manager.SetUserCredentials(Utf8ToWide(email), Utf8ToWide(password));

    // Sign-in, ours: on a new manager each time (new connection, TLS set-up), then on one kept manager
    // whose connection stays open between calls.
    const int kSignIns = 50;
    std::vector<double> fresh;
    for (int i = 0; i < 20; ++i) {
        IvraWebManager m(false);
        m.SetServicesBaseOverride(Utf8ToWide(base));
        m.SetTrustedCAFile(cert);
        m.SetAppVersion(L"3.0.9.1");
        m.SetThisDeviceName(L"bench");
        m.SetUserCredentials(Utf8ToWide(email), Utf8ToWide(password));
        const auto t0 = std::chrono::steady_clock::now();
        if (m.SignIn() != IWR_OK) return 1;
        fresh.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::vector<double> ours;
    for (int i = 0; i < kSignIns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (manager.SignIn() != IWR_OK) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // Sign-in, curl: the same body to the same URL.
    const std::string body = "{\"device_name\":\"bench\",\"device_os\":\"12\",\"device_type\":\"Windows\",\"device_uuid\":\"\","
                             "\"email\":\"" + email + "\",\"password\":\"" + hash + "\"}";
    std::vector<double> curl;
    for (int i = 0; i < kSignIns; ++i) {
        const std::string out = Curl("--cacert " + Quote(cert) + " -H 'Content-Type: application/json' -X POST --data " +
                                     Quote(body) + " -w '%{http_code} %{time_total}' " + Quote(base + "/v1/users/auth"));
        int code = 0;
        double total = 0;
        if (std::sscanf(out.c_str(), "%d %lf", &code, &total) != 2 || code != 200) {
            std::fprintf(stderr, "curl sign-in failed: %s\n", out.c_str());
            return 1;
        }
        curl.push_back(total * 1000.0);
    }

    // PING -> PONG on the transport.
    Ivra::Web::Ivra_ServicesWebSocket ws;
    ws.SetCaFile(cert);
    if (!ws.Connect(Utf8ToWide(base), L"/ws/win10/pc/3.0.9.1", Utf8ToWide(manager.GetAuthToken()), L"bench")) return 1;
    const int kPings = 1000;
    std::vector<double> rtt;
    std::string answer;
    for (int i = 0; i < kPings; ++i) {
        const std::string ping = "PING " + std::to_string(i);
        const auto t0 = std::chrono::steady_clock::now();
        if (!ws.Send(ping) || !ws.Receive(answer) || answer != "PONG " + std::to_string(i)) {
            std::fprintf(stderr, "ping %d failed\n", i);
            return 1;
        }
        rtt.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    ws.CloseConnection();
    // One request/answer round trip on an established TLS connection, by curl.
    std::vector<double> curlRtt;
    const std::string v2 = base + "/v2/windows";
    for (int i = 0; i < 50; ++i) {
        const std::string out = Curl("--cacert " + Quote(cert) + " -w '%{time_pretransfer} %{time_starttransfer}' " + Quote(v2));
        double pre = 0, start = 0;
        if (std::sscanf(out.c_str(), "%lf %lf", &pre, &start) != 2) return 1;
        curlRtt.push_back((start - pre) * 1e6);
    }
    service.Stop();
    std::filesystem::remove_all(dir);

    const double ourSign = Percentile(ours, 0.5), curlSign = Percentile(curl, 0.5), freshSign = Percentile(fresh, 0.5);
    const double pingMedian = Percentile(rtt, 0.5), pingP99 = Percentile(rtt, 0.99), curlMedian = Percentile(curlRtt, 0.5);
    std::printf("sign-in (POST, answer), median:\n");
    std::printf("  ivra SignIn, new manager (new TLS connection)   %8.3f ms   ratio to curl %.2f\n", freshSign,
                freshSign / curlSign);
    std::printf("  ivra SignIn, kept manager (open connection)     %8.3f ms   ratio to curl %.2f\n", ourSign,
                ourSign / curlSign);
    std::printf("  curl (new TLS connection, time_total)           %8.3f ms\n", curlSign);
    std::printf("  trust stores read by this process: %llu (for %d new managers)\n",
                static_cast<unsigned long long>(Platform::https::TrustStoreLoads()), 20);
    std::printf("device web socket PING->PONG, %d round trips:\n", kPings);
    std::printf("  median %8.1f us   p99 %8.1f us\n", pingMedian, pingP99);
    std::printf("  curl HTTPS request round trip on an open connection, median %8.1f us\n", curlMedian);
    std::printf("  ratio median/curl  %.2f   ratio p99/curl  %.2f\n", pingMedian / curlMedian, pingP99 / curlMedian);
    return 0;
}
