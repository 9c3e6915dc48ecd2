// Connect-with-code: the decision table, the lock-out, empty codes, the codes sealed in the settings, the
// switch at the account service, the request dialog's answers and the outgoing connection by device id.
#include "IvraDisplayQt/account/IvraConnectWithCode.h"
#include "IvraDisplayQt/account/tests/account_test_support.h"

using namespace AccountTest;
using Outcome = IvraCwcAccessTable::Outcome;

namespace {

const char* const kDeviceId = "1234567890";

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
        EXPECT_EQ(table.decide(c.given, "10.0.0.1", kDeviceId, 0).outcome, c.outcome)
            << c.attEnabled << c.attCode << " " << c.unEnabled << c.unCode << " <- '" << c.given << "'";
    }
}

TEST(CwcAccessTable, FiveWrongCodesLockARequesterOutForAWhile) {
    IvraCwcAccessTable table;
    table.setUnattended(true, "right-code");
    const char* const mallory = "10.6.6.6";
    const char* const alice = "10.1.1.1";
    int64_t now = 1000;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(table.decide("wrong", mallory, kDeviceId, now += 10).outcome, Outcome::Refused);
    // A success clears the count.
    EXPECT_EQ(table.decide("right-code", mallory, kDeviceId, now += 10).outcome, Outcome::Unattended);
    for (int i = 0; i < IvraCwcAccessTable::kMaxFailures; ++i)
        EXPECT_EQ(table.decide("wrong", mallory, kDeviceId, now += 10).outcome, Outcome::Refused);
    const int64_t lockedAt = now;
    // Locked out: even the right code is refused; others are not affected.
    EXPECT_EQ(table.decide("right-code", mallory, kDeviceId, now += 10).outcome, Outcome::LockedOut);
    EXPECT_TRUE(table.isLockedOut(mallory, kDeviceId, now));
    EXPECT_EQ(table.decide("right-code", alice, kDeviceId, now).outcome, Outcome::Unattended);
    // A new Device ID of this PC (regenerated) is a new requester for the same address.
    EXPECT_EQ(table.decide("right-code", mallory, "5556667778", now).outcome, Outcome::Unattended);
    EXPECT_EQ(table.decide("right-code", mallory, kDeviceId, lockedAt + IvraCwcAccessTable::kLockOutMs - 1).outcome,
              Outcome::LockedOut);
    now += IvraCwcAccessTable::kLockOutMs;
    EXPECT_EQ(table.decide("right-code", mallory, kDeviceId, now).outcome, Outcome::Unattended);
    // After the lock-out the count starts afresh.
    for (int i = 0; i < IvraCwcAccessTable::kMaxFailures - 1; ++i) table.decide("wrong", mallory, kDeviceId, now += 10);
    EXPECT_EQ(table.decide("right-code", mallory, kDeviceId, now += 10).outcome, Outcome::Unattended);
    // The failure records stay bounded (the wrong codes spread out so that the Device ID's hourly limit
    // is never reached).
    const int64_t spread = IvraCwcAccessTable::kHourMs / (IvraCwcAccessTable::kMaxFailuresPerDevicePerHour / 2);
    for (size_t i = 0; i < IvraCwcAccessTable::kMaxTrackedRequesters + 50; ++i)
        table.decide("wrong", "made-up-" + std::to_string(i), kDeviceId, now += spread);
    EXPECT_EQ(table.decide("right-code", alice, kDeviceId, now).outcome, Outcome::Unattended);
}

// Wrong codes from many addresses: at most kMaxFailuresPerDevicePerHour for one Device ID in any hour,
// then that Device ID takes no code at all, right or wrong, until the oldest is an hour old.
TEST(CwcAccessTable, ADeviceIdTakesAFixedNumberOfWrongCodesAnHourFromAllAddresses) {
    IvraCwcAccessTable table;
    table.setAttended(true, "right-code");
    const int limit = IvraCwcAccessTable::kMaxFailuresPerDevicePerHour;
    ASSERT_EQ(limit, 20);
    const int64_t start = 50000;
    int64_t now = start;
    auto address = [](int i) { return "10.9.0." + std::to_string(i); };
    for (int i = 0; i < limit - 1; ++i)
        EXPECT_EQ(table.decide("wrong", address(i), kDeviceId, now += 1000).outcome, Outcome::Refused);
    // One short of the limit: the right code still opens, and does not reset the Device ID's count.
    EXPECT_EQ(table.decide("right-code", "10.8.0.1", kDeviceId, now).outcome, Outcome::Attended);
    EXPECT_EQ(table.decide("wrong", address(limit), kDeviceId, now += 1000).outcome, Outcome::Refused);
    const struct {
        const char* code;
        const char* address;
        const char* deviceId;
        int64_t at;
        Outcome outcome;
    } after[] = {
        {"right-code", "10.8.0.2", kDeviceId, now, Outcome::DeviceLockedOut},  // a fresh address
        {"wrong", "10.8.0.3", kDeviceId, now, Outcome::DeviceLockedOut},
        {"right-code", "10.8.0.2", kDeviceId, start + 1000 + IvraCwcAccessTable::kHourMs - 1, Outcome::DeviceLockedOut},
        {"right-code", "10.8.0.2", "5556667778", now, Outcome::Attended},     // another Device ID of this PC
        // The first wrong code is an hour old: one more try is open again.
        {"right-code", "10.8.0.2", kDeviceId, start + 1000 + IvraCwcAccessTable::kHourMs, Outcome::Attended},
    };
    for (const auto& c : after)
        EXPECT_EQ(table.decide(c.code, c.address, c.deviceId, c.at).outcome, c.outcome)
            << c.code << " from " << c.address << " for " << c.deviceId << " at " << c.at;
    EXPECT_EQ(table.decide("wrong", "10.8.0.4", kDeviceId, start + 1000 + IvraCwcAccessTable::kHourMs).outcome,
              Outcome::Refused);
    EXPECT_EQ(table.decide("right-code", "10.8.0.5", kDeviceId, start + 1000 + IvraCwcAccessTable::kHourMs).outcome,
              Outcome::DeviceLockedOut);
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
        m_cwc = std::make_unique<IvraConnectWithCode>(*m_web, *m_settings, *m_ui, &m_double, [this] { return m_now.load(); });
    }
    void Decide(const QString& code, const QString& who, bool& accepted, bool& attended, const QString& id = "conn-1",
                const QString& address = "10.0.0.5") {
        m_cwc->checkConnectWithCodeAccess(code, who, address, accepted, attended, false, id);
    }
    bool Accepted(const QString& code, const QString& who, const QString& address) {
        bool accepted = false, attended = false;
        Decide(code, who, accepted, attended, "conn-1", address);
        return accepted;
    }
    std::atomic<int64_t> m_now{1000000};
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
    for (int i = 0; i < 5; ++i)
        Decide("guess-" + QString::number(i), "mallory@example.com", accepted, attended, "conn-1", "10.6.6.6");
    Decide(kUnattendedCode, "mallory@example.com", accepted, attended, "conn-1", "10.6.6.6");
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

// The peer chooses the e-mail text it sends; it does not choose its address or this PC's Device ID.
TEST_F(CwcServiceTest, WrongCodesAreCountedByAddressAndDeviceIdWhateverTheEmailText) {
    m_cwc->handleGetConnectWithCodeDeviceID();
    emit m_ui->enableUnAttendedAccess(true, kUnattendedCode, "");
    for (int i = 0; i < IvraCwcAccessTable::kMaxFailures; ++i)
        EXPECT_FALSE(Accepted("guess-" + QString::number(i), QString("m%1@example.com").arg(i), "10.6.6.6"));
    // A new e-mail text is no new requester: locked out for 15 minutes.
    EXPECT_FALSE(Accepted(kUnattendedCode, "fresh@example.com", "10.6.6.6"));
    EXPECT_TRUE(Accepted(kUnattendedCode, "m0@example.com", "10.7.7.7"));  // another address is not
    m_now += IvraCwcAccessTable::kLockOutMs - 1;
    EXPECT_FALSE(Accepted(kUnattendedCode, "fresh@example.com", "10.6.6.6"));
    m_now += 1;
    EXPECT_TRUE(Accepted(kUnattendedCode, "fresh@example.com", "10.6.6.6"));
    const std::string log = ReadLog();
    EXPECT_NE(log.find("too many wrong access codes from this requester"), std::string::npos);
    EXPECT_EQ(log.find(kUnattendedCode), std::string::npos);
}

TEST_F(CwcServiceTest, TwentyWrongCodesAnHourShutTheDeviceIdUntilAnHourPassesOrItIsRegenerated) {
    m_cwc->handleGetConnectWithCodeDeviceID();
    emit m_ui->enableAttendedAccess(true, kAttendedCode, "");
    auto guessFromTwentyAddresses = [&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_FALSE(Accepted("guess", "g@example.com", QString("10.9.0.%1").arg(i))) << i;
            m_now += 1000;
        }
    };
    guessFromTwentyAddresses();
    EXPECT_FALSE(Accepted(kAttendedCode, "friend@example.com", "10.8.0.1"));
    EXPECT_NE(ReadLog().find("too many wrong access codes for this Device ID in the last hour"), std::string::npos);
    // An hour after the first wrong code one more request gets through.
    m_now += IvraCwcAccessTable::kHourMs - 20 * 1000;
    EXPECT_TRUE(Accepted(kAttendedCode, "friend@example.com", "10.8.0.1"));
    // Shut again; a new Device ID starts afresh.
    guessFromTwentyAddresses();
    EXPECT_FALSE(Accepted(kAttendedCode, "friend@example.com", "10.8.0.1"));
    emit m_ui->regenerateDeviceID();
    EXPECT_TRUE(Accepted(kAttendedCode, "friend@example.com", "10.8.0.1"));
}

// Unattended access opens without anyone accepting: never with a code shorter than 8 characters.
// Attended access keeps taking any code that is not empty.
TEST_F(CwcServiceTest, UnattendedAccessIsNeverSwitchedOnWithACodeShorterThanEightCharacters) {
    const struct {
        bool attended;
        const char* code;
        bool on;
    } cases[] = {
        {false, "Abc1!23", false},
        {false, "Abc1!234", true},
        {false, "\u00c4bc1!23", false},  // seven characters in eight bytes
        {true, "Abc1!23", true},
        {true, "1", true},
    };
    for (const auto& c : cases) {
        const QString code = QString::fromUtf8(c.code);
        emit m_ui->enableAttendedAccess(false, "", "");
        emit m_ui->enableUnAttendedAccess(false, "", "");
        m_recorder->Clear();
        if (c.attended)
            emit m_ui->enableAttendedAccess(true, code, "");
        else
            emit m_ui->enableUnAttendedAccess(true, code, "");
        const IvraCwcAccessTable::Access access = c.attended ? m_cwc->attendedAccess() : m_cwc->unattendedAccess();
        EXPECT_EQ(access.enabled, c.on) << c.code;
        EXPECT_EQ(Setting(c.attended ? "AttendedAccessEnabled" : "UnAttendedAccessEnabled"), c.on ? "true" : "false")
            << c.code;
        EXPECT_EQ(Accepted(code, "friend@example.com", "10.0.0.8"), c.on) << c.code;
        // Refused: the interface is set back (the box unchecks).
        if (!c.on) {
            EXPECT_TRUE(m_recorder->Has("cwcAccess:00")) << c.code;
        }
    }
    // A short unattended code kept enabled by an earlier version starts switched off.
    m_settings->setValue(IvraSettingsStore::MainStore, "UnAttendedAccessEnabled", true);
    m_settings->setValue(IvraSettingsStore::MainStore, "UnAttendedAccessCode", "short-7");  // in clear
    Make();
    EXPECT_FALSE(m_cwc->unattendedAccess().enabled);
    EXPECT_EQ(m_cwc->unattendedAccess().code, "short-7");
    EXPECT_EQ(Setting("UnAttendedAccessEnabled"), "false");
    EXPECT_FALSE(Accepted("short-7", "friend@example.com", "10.0.0.8"));
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Unattended access stays off: its access code must have at least 8 characters."),
              std::string::npos);
    EXPECT_EQ(log.find("Abc1!23"), std::string::npos);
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
