// bench_account: the time from the browser's sign-in answer to the signed-in state of this PC (the account
// flow's answer check, the token check, the PC published, the device web socket open), on loopback against
// the test account service, in rounds of a fresh program stack each. The peer, in the same run:
// `ivra-webcli ws 0`, which checks the same token and opens the same web socket (and signs out), timed
// whole and less the program start of an `ivra-webcli` that does nothing.
#include "IvraDisplayQt/account/IvraAccountSession.h"
#include "IvraDisplayQt/account/IvraAccountSignIn.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/sessions/rdp/IvraRDPWebManagerServices.h"
#include "Subsystems/sessions/tests/publish_test_support.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <QCoreApplication>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Opener : IvraLinkOpener {
    std::wstring last;
    bool OpenURL(const std::wstring& url) override {
        last = url;
        return true;
    }
};

class Relay : public RdpTest::RecordingController {
public:
    IvraAccountSignIn* signIn = nullptr;
    void sendLoggedIn() override { signIn->onLoggedIn(); }
    void sendWaitingForVerification() override { signIn->onWaitingForVerification(); }
    void setEmailVerified(bool v) override { signIn->onEmailVerified(v); }
};

std::string Run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    for (size_t n; p && (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    char tmpl[] = "/tmp/ivra-bench-account-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/root");
    std::filesystem::create_directories(dir + "/run");
    setenv("IVRA_ROOT", (dir + "/root").c_str(), 1);
    setenv("IVRA_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    std::string cert, key;
    if (!IvraTestPeer::MakeSelfSignedCertificate(dir, &cert, &key)) {
        std::fprintf(stderr, "openssl could not make a certificate\n");
        return 1;
    }
    const std::string email = "bench@example.com", password = "bench password 42";
    IvraTestPeer::TestAccountService service;
    service.SetAccount(email, HashAccountPassword(password));
    if (!service.Start(cert, key)) return 1;
    const std::string base = service.BaseUrl();
    UiSignals::registerMetaTypes();
    // IVRA_BENCH_LOG=<file>: the program's log of the run, to see where the time goes.
    if (const char* logFile = getenv("IVRA_BENCH_LOG")) {
        const std::wstring path = QString::fromLocal8Bit(logFile).toStdWString();
        log_enable_all_modules(true);
        log_start(path.c_str(), 2);
    }
    IvraSettingsStore settings;

    auto makeWeb = [&] {
        auto web = std::make_unique<IvraWebManager>(false, 10);
        web->SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
        web->SetTrustedCAFile(cert);
        web->SetServerEnvironment(0);
        web->SetThisDeviceName(L"bench-pc");
        return web;
    };

    const int kRounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    std::vector<double> ours, webcli, webcliStart;
    for (int round = 0; round < kRounds; ++round) {
        // The token the account pages hand to the browser.
        std::string token, publicToken;
        {
            auto pages = makeWeb();
            pages->SetUserCredentials(std::wstring(email.begin(), email.end()), std::wstring(password.begin(), password.end()));
            if (pages->SignIn() != IWR_OK) {
                std::fprintf(stderr, "sign-in of the account pages failed\n");
                return 1;
            }
            token = pages->GetAuthToken();
            publicToken = pages->GetPublicToken();
        }
        auto web = makeWeb();
        IvraRDPWebManagerServices webServices(*web);
        Relay relay;
        RdpTest::RecordingEventLogger events;
        IvraRDPServices s;
        s.web = &webServices;
        s.settings = &settings;
        s.protocolPlatform = &rds_test::SharedPorts().platform;
        s.controller = &relay;
        s.eventLogger = &events;
        s.localAddresses = [] { return std::set<std::string>{"127.0.0.9"}; };
        s.createDelegate = [] { return std::unique_ptr<Ivra_RDPSessionDelegate>(new RdpTest::TestDelegate); };
        s.makeUpnpRouter = [] { return std::unique_ptr<Ivra::Sessions::Ivra_IUpnpRouter>(new IvraPublishTest::FakeUpnpRouter); };
        s.makeNatPmpRouter = [] {
            return std::unique_ptr<Ivra::Sessions::Ivra_INatPmpRouter>(new IvraPublishTest::FakeNatPmpRouter);
        };
        s.publishEnvironment.defaultRouteAddress = [](std::string& a, int& f) {
            a = "192.168.1.10";
            f = AF_INET;
            return true;
        };
        s.publishEnvironment.localAddresses = [](std::set<std::string>& all, std::set<std::string>& tb) {
            all = {"192.168.1.10"};
            tb.clear();
        };
        s.uptimeSeconds = [] { return uint64_t(3600); };
        s.isUserSystem = [] { return false; };
        double took = 0;
        {
            auto rdp = std::make_unique<IvraRDP>(s);
            rdp->publisher().setPassMs(20);
            IvraRDPAccountSession session(*rdp);
            Opener opener;
            IvraAccountSignIn signIn(*web, settings, *UiSignals::instance(), opener, &session);
            relay.signIn = &signIn;
            signIn.signInButtonClicked();
            const QString state = QUrlQuery(QUrl(QString::fromStdWString(opener.last))).queryItemValue("state");
            const QString answer = QString("ivra://auth/success?email=%1&token=%2&pubtoken=%3&emailVerified=true&skey=%4&state=%5")
                                       .arg(QString(QUrl::toPercentEncoding(QString::fromStdString(email))),
                                            QString::fromStdString(token), QString::fromStdString(publicToken),
                                            QString(QUrl::toPercentEncoding(QString::fromStdString(HashAccountPassword(password)))),
                                            state);
            const size_t frames = service.ReceivedFrames().size();
            const Clock::time_point t0 = Clock::now();
            signIn.handleBrowserAnswer(answer);
            const Clock::time_point deadline = t0 + std::chrono::seconds(30);
            while (!(signIn.isSignedIn() && web->IsDeviceWebSocketConnected() &&
                     service.WaitForFrame("ONLINE ", std::chrono::milliseconds(0), frames) >= 0)) {
                if (Clock::now() > deadline) {
                    std::fprintf(stderr, "round %d: not signed in within 30 s\n", round);
                    return 1;
                }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                QThread::usleep(200);
            }
            took = Ms(t0, Clock::now());
            signIn.waitForWorker(30000);
            relay.signIn = nullptr;
        }
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        ours.push_back(took);

        // The peer: the same token check and web-socket open by ivra-webcli, in a process of its own.
        const std::string cli = std::string(IVRA_WEBCLI_PATH) + " --base " + base + " --ca " + cert;
        if (Run(cli + " signin " + email + " '" + password + "'").find("signed_in=1") == std::string::npos) {
            std::fprintf(stderr, "ivra-webcli signin failed\n");
            return 1;
        }
        Clock::time_point t0 = Clock::now();
        const std::string out = Run(cli + " ws 0");
        webcli.push_back(Ms(t0, Clock::now()));
        if (out.find("result=" + std::to_string(int(IWR_OK))) == std::string::npos) {
            std::fprintf(stderr, "ivra-webcli ws failed: %s\n", out.c_str());
            return 1;
        }
        t0 = Clock::now();
        Run(std::string(IVRA_WEBCLI_PATH) + " 2>/dev/null");
        webcliStart.push_back(Ms(t0, Clock::now()));
    }
    const double o = Median(ours), w = Median(webcli), start = Median(webcliStart);
    const double wNet = std::max(0.001, w - start);
    std::printf("browser answer -> signed in (published, device web socket open), %d rounds, median:\n", kRounds);
    std::printf("  ivra account flow                        %8.2f ms\n", o);
    std::printf("  ivra-webcli ws 0 (token check, web socket, sign-out), whole process  %8.2f ms   ratio ivra/webcli %.2f\n",
                w, o / w);
    std::printf("  ivra-webcli less its program start (%.2f ms)                          %8.2f ms   ratio ivra/webcli %.2f\n",
                start, wNet, o / wNet);
    std::filesystem::remove_all(dir);
    return 0;
}
