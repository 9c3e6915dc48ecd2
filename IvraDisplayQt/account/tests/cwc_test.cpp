// Connect-with-code: the decision table, the lock-out, empty codes, the codes sealed in the settings, the
// switch at the account service, the request dialog's answers and the outgoing connection by device id.
#include "IvraDisplayQt/account/IvraConnectWithCode.h"
#include "IvraDisplayQt/account/tests/account_test_support.h"

using namespace AccountTest;
using Outcome = IvraCwcAccessTable::Outcome;

namespace {

TEST(CwcAccessTable, DecisionTable) {
    struct Case {
        bool attEnabled;
        const char* attCode;
        bool unEnabled;
        const char* unCode;
        const char* given;
        Outcome outcome;
    } cases[] = {
        {true, "A", true, "A", "A", Outcome::Unattended},   // equal codes: no prompt
        {true, "A", true, "B", "A", Outcome::Attended},
        {true, "A", true, "B", "B", Outcome::Unattended},
        {true, "A", true, "B", "C", Outcome::Refused},
        {true, "A", false, "B", "B", Outcome::Refused},     // a code of an access that is off
        {false, "A", true, "B", "A", Outcome::Refused},
        {true, "A", false, "", "A", Outcome::Attended},
        {true, "", false, "", "", Outcome::Refused},        // an empty code enables nothing and matches nothing
        {false, "", true, "", "", Outcome::Refused},
        {true, "A", true, "B", "", Outcome::Refused},
        {true, "Ab", false, "", "ab", Outcome::Refused},    // case counts
        {true, "A", false, "", "A ", Outcome::Refused},
        {true, "AB", false, "", "A", Outcome::Refused},
    };
    for (const Case& c : cases) {
        IvraCwcAccessTable table;
        EXPECT_EQ(table.setAttended(c.attEnabled, c.attCode), !c.attEnabled || *c.attCode);
        EXPECT_EQ(table.setUnattended(c.unEnabled, c.unCode), !c.unEnabled || *c.unCode);
        EXPECT_EQ(table.decide(c.given, "peer", 0).outcome, c.outcome)
            << c.attEnabled << c.attCode << " " << c.unEnabled << c.unCode << " <- '" << c.given << "'";
    }
}

TEST(CwcAccessTable, FiveWrongCodesLockARequesterOutForAWhile) {
    IvraCwcAccessTable table;
    table.setUnattended(true, "right-code");
    int64_t now = 1000;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(table.decide("wrong", "mallory", now += 10).outcome, Outcome::Refused);
    // A success clears the count.
    EXPECT_EQ(table.decide("right-code", "mallory", now += 10).outcome, Outcome::Unattended);
    for (int i = 0; i < IvraCwcAccessTable::kMaxFailures; ++i)
        EXPECT_EQ(table.decide("wrong", "mallory", now += 10).outcome, Outcome::Refused);
    // Locked out: even the right code is refused; others are not affected.
    EXPECT_EQ(table.decide("right-code", "mallory", now += 10).outcome, Outcome::LockedOut);
    EXPECT_TRUE(table.isLockedOut("mallory", now));
    EXPECT_EQ(table.decide("right-code", "alice", now).outcome, Outcome::Unattended);
    now += IvraCwcAccessTable::kLockOutMs;
    EXPECT_EQ(table.decide("right-code", "mallory", now).outcome, Outcome::Unattended);
    // After the lock-out the count starts afresh.
    for (int i = 0; i < IvraCwcAccessTable::kMaxFailures - 1; ++i) table.decide("wrong", "mallory", now += 10);
    EXPECT_EQ(table.decide("right-code", "mallory", now += 10).outcome, Outcome::Unattended);
    // The failure records stay bounded.
    for (size_t i = 0; i < IvraCwcAccessTable::kMaxTrackedRequesters + 50; ++i)
        table.decide("wrong", "made-up-" + std::to_string(i), now += 1);
    EXPECT_EQ(table.decide("right-code", "alice", now).outcome, Outcome::Unattended);
}

class CwcServiceTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        m_web = MakeWebManager();
        m_web->SetThisDeviceUUID(L"pc-uuid-1");
        m_web->SetUserCredentials(QString(kEmail).toStdWString(), QString(kPassword).toStdWString());
        ASSERT_EQ(m_web->SignIn(), IWR_OK);
        m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString(kEmail));
        Make();
    }
    void TearDown() override {
        m_cwc.reset();
        ServiceFixture::TearDown();
    }
    void Make() {
        m_cwc.reset();
        m_cwc = std::make_unique<IvraConnectWithCode>(*m_web, *m_settings, *m_ui, &m_double);
    }
    void Decide(const QString& code, const QString& who, bool& accepted, bool& attended, const QString& id = "conn-1") {
        m_cwc->checkConnectWithCodeAccess(code, who, "10.0.0.5", accepted, attended, false, id);
    }
    SessionDouble m_double;
    std::unique_ptr<IvraConnectWithCode> m_cwc;
};

TEST_F(CwcServiceTest, AccessCodesAreSealedEnabledAtTheServiceAndReadBackAtTheNextStart) {
    m_cwc->handleGetConnectWithCodeDeviceID();
    ASSERT_EQ(m_recorder->events.size(), 1u);
    const QString id = m_recorder->events[0].mid(6);
    EXPECT_FALSE(id.isEmpty());
    EXPECT_FALSE(m_service->CwcEnabled());

    emit m_ui->enableAttendedAccess(true, kAttendedCode, id);
    EXPECT_TRUE(m_cwc->attendedAccess().enabled);
    EXPECT_TRUE(m_service->CwcEnabled());
    emit m_ui->enableUnAttendedAccess(true, kUnattendedCode, id);
    // Sealed in the settings, never in clear.
    const QString stored = Setting("AttendedAccessCode");
    EXPECT_NE(stored, kAttendedCode);
    std::string plain;
    ASSERT_TRUE(UnprotectString(stored.toStdString(), plain));
    EXPECT_EQ(plain, kAttendedCode);
    std::ifstream ini(QString::fromStdWString(m_settings->iniFilePath()).toStdString());
    const std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(kAttendedCode), std::string::npos);
    EXPECT_EQ(text.find(kUnattendedCode), std::string::npos);

    // The next start reads them back.
    Make();
    EXPECT_TRUE(m_cwc->attendedAccess().enabled);
    EXPECT_EQ(m_cwc->attendedAccess().code, kAttendedCode);
    EXPECT_EQ(m_cwc->unattendedAccess().code, kUnattendedCode);

    // Both off: off at the service too; one on again while screen sharing is off: not at the service.
    emit m_ui->enableAttendedAccess(false, kAttendedCode, id);
    emit m_ui->enableUnAttendedAccess(false, kUnattendedCode, id);
    EXPECT_FALSE(m_service->CwcEnabled());
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraAllowScreenSharing", false);
    emit m_ui->enableAttendedAccess(true, kAttendedCode, id);
    EXPECT_FALSE(m_service->CwcEnabled());

    // Regenerating gives a new id.
    m_recorder->Clear();
    emit m_ui->regenerateDeviceID();
    ASSERT_EQ(m_recorder->events.size(), 1u);
    EXPECT_NE(m_recorder->events[0].mid(6), id);
    EXPECT_FALSE(m_recorder->events[0].mid(6).isEmpty());

    // The codes reached no log.
    log_flush();
    const std::string logs = AllLogs(m_dir);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.find(kAttendedCode), std::string::npos);
    EXPECT_EQ(logs.find(kUnattendedCode), std::string::npos);
}

TEST_F(CwcServiceTest, EmptyCodesAreNeverEnabledAndPlainCodesOfAnEarlierInstallationAreSealed) {
    m_cwc->handleGetConnectWithCodeDeviceID();
    m_recorder->Clear();
    emit m_ui->enableUnAttendedAccess(true, "", "");
    EXPECT_FALSE(m_cwc->unattendedAccess().enabled);
    EXPECT_FALSE(m_service->CwcEnabled());
    EXPECT_TRUE(m_recorder->Has("cwcAccess:00"));  // the interface is set right again
    EXPECT_EQ(Setting("UnAttendedAccessEnabled"), "false");
    bool accepted = true, attended = true;
    Decide("", "someone@example.com", accepted, attended);
    EXPECT_FALSE(accepted);

    // An enabled access with an empty stored code starts disabled.
    m_settings->setValue(IvraSettingsStore::MainStore, "AttendedAccessEnabled", true);
    m_settings->setValue(IvraSettingsStore::MainStore, "AttendedAccessCode", "");
    m_settings->setValue(IvraSettingsStore::MainStore, "UnAttendedAccessEnabled", true);
    m_settings->setValue(IvraSettingsStore::MainStore, "UnAttendedAccessCode", "legacy-42");  // in clear
    Make();
    EXPECT_FALSE(m_cwc->attendedAccess().enabled);
    EXPECT_EQ(Setting("AttendedAccessEnabled"), "false");
    EXPECT_TRUE(m_cwc->unattendedAccess().enabled);
    EXPECT_EQ(m_cwc->unattendedAccess().code, "legacy-42");
    std::string plain;
    ASSERT_TRUE(UnprotectString(Setting("UnAttendedAccessCode").toStdString(), plain));
    EXPECT_EQ(plain, "legacy-42");
}

TEST_F(CwcServiceTest, RequestsPromptOrConnectAndOnlyPromptedRequestsTakeAnAnswer) {
    emit m_ui->enableAttendedAccess(true, kAttendedCode, "");
    emit m_ui->enableUnAttendedAccess(true, kUnattendedCode, "");
    QString granted;
    QObject::connect(m_cwc.get(), &IvraConnectWithCode::unattendedAccessGranted, [&](QString id) { granted = id; });
    m_recorder->Clear();
    bool accepted = false, attended = false;
    Decide(kAttendedCode, "friend@example.com", accepted, attended, "conn-A");
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(attended);
    EXPECT_TRUE(m_recorder->Has("prompt:friend@example.com:conn-A"));
    Decide(kUnattendedCode, "friend@example.com", accepted, attended, "conn-B");
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(attended);
    EXPECT_EQ(granted, "conn-B");
    EXPECT_TRUE(m_cwc->pendingDetails().control);
    Decide("nope", "friend@example.com", accepted, attended, "conn-C");
    EXPECT_FALSE(accepted);

    // An answer for a request nobody was asked about does nothing; the asked one goes to its session once.
    UiSignals::ConnectWithCodeDetails details;
    details.control = false;
    emit m_ui->connectWithCodeResponse(UiSignals::ConnectWithCodeSuccess, details, "conn-C");
    EXPECT_EQ(m_double.Count("respond:conn-C:1v"), 0);
    emit m_ui->connectWithCodeResponse(UiSignals::ConnectWithCodeSuccess, details, "conn-A");
    EXPECT_EQ(m_double.Count("respond:conn-A:1v"), 1);
    emit m_ui->connectWithCodeResponse(UiSignals::ConnectWithCodeSuccess, details, "conn-A");
    EXPECT_EQ(m_double.Count("respond:conn-A:1v"), 1);
    Decide(kAttendedCode, "friend@example.com", accepted, attended, "conn-D");
    emit m_ui->connectWithCodeResponse(UiSignals::ConnectWithCodeRejected, details, "conn-D");
    EXPECT_EQ(m_double.Count("respond:conn-D:0v"), 1);
    emit m_ui->cancelConnectWithCode("", "", "", "conn-E");
    EXPECT_EQ(m_double.Count("close:conn-E"), 1);

    // Five wrong codes lock the requester out; the right code is refused then too.
    for (int i = 0; i < 5; ++i) Decide("guess-" + QString::number(i), "mallory@example.com", accepted, attended);
    Decide(kUnattendedCode, "mallory@example.com", accepted, attended);
    EXPECT_FALSE(accepted);
    Decide(kUnattendedCode, "friend@example.com", accepted, attended);
    EXPECT_TRUE(accepted);

    // The host's answer reaches the requester's interface.
    m_recorder->Clear();
    m_cwc->sendConnectWithCodeResponse(UiSignals::ConnectWithCodeRejected, true, true);
    EXPECT_TRUE(m_recorder->Has("cwcResponse:2"));
    EXPECT_FALSE(m_cwc->pendingDetails().control);
    // The service authorises requesters it knows.
    m_service->AllowCwcRequester(77);
    int status = 0;
    EXPECT_TRUE(m_cwc->authorizeConnectWithCode(77, "friend@example.com", "10.0.0.5", status));
    EXPECT_FALSE(m_cwc->authorizeConnectWithCode(78, "friend@example.com", "10.0.0.5", status));
}

TEST_F(CwcServiceTest, AnOutgoingConnectionLooksTheDeviceUpAndStartsOneAtATime) {
    m_service->SetCwcDevice("HOST-CODE-1", R"({"deviceId":501,"deviceName":"Office PC","deviceUuid":"office-uuid",)"
                                           R"("deviceType":"Windows","deviceOS":"11","ipv4":"127.0.0.1","lastPublished":"",)"
                                           R"("publicIP":"127.0.0.1","publicKey":"","publicPort":5000,"internalPort":5000,)"
                                           R"("publicToken":"pt","supportsProxies":false,"userID":9})");
    std::atomic<bool> release{false};
    m_double.whileStarting = [&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    emit m_ui->connectWithCode("HOST-CODE-1", kAttendedCode, "me-1", false);
    ASSERT_TRUE(WaitUntil([&] { return m_double.Count("startCwc") == 1; }));
    EXPECT_EQ(m_double.startedDevice.m_deviceUuid, "office-uuid");
    EXPECT_EQ(m_double.startedCode, kAttendedCode);
    EXPECT_EQ(m_double.startedIdentifier, kEmail);
    EXPECT_TRUE(WaitUntil([&] { return m_recorder->Has("starting:Office PC"); }));
    // A second request while the first start runs is ignored.
    emit m_ui->connectWithCode("HOST-CODE-1", kAttendedCode, "me-1", false);
    WaitUntil([] { return false; }, 100);
    release = true;
    ASSERT_TRUE(m_cwc->waitForStart(10000));
    EXPECT_EQ(m_double.Count("startCwc"), 1);
    const std::string first = ReadLog();
    EXPECT_NE(first.find("Ignoring additional CWC connection attempt due to a connection in process"), std::string::npos);
    EXPECT_EQ(first.find(kAttendedCode), std::string::npos);

    // An unknown device id: the interface hears it is invalid; nothing starts.
    emit m_ui->connectWithCode("NO-SUCH-CODE", kAttendedCode, "me-1", false);
    ASSERT_TRUE(WaitUntil([&] { return m_recorder->Has("cwcResponse:1"); }));
    ASSERT_TRUE(m_cwc->waitForStart(10000));
    EXPECT_EQ(m_double.Count("startCwc"), 1);
    EXPECT_EQ(m_cwc->pendingDetails().senderDeviceID, "NO-SUCH-CODE");

    // The access code went nowhere near the log.
    EXPECT_EQ(ReadLog().find(kAttendedCode), std::string::npos);
}

}  // namespace
