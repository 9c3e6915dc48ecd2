// The Linux updater against a real HTTPS server (the test account service answering with a check file):
// it tells the user about a newer version with the download page, says a current one is up to date only
// when asked, reports a failed check, refuses http and never starts a program.
#include "IvraDisplayQt/services/IvraLinuxUpdater.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "IvraDisplayQt/services/tests/services_test_support.h"
#include "Subsystems/utility/Ivra_Version.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

void EnsureApplication() {
    static int argc = 1;
    static char name[] = "app_services_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// This program's version, as the check file writes it ("3.0.9.1").
QString Current() { return QString::fromStdString(GetVersionStringA()).remove(QRegularExpression("^[vV]")); }

// The version after (or before) this program's.
std::string Bumped(int delta) {
    std::vector<int> n;
    for (const QString& p : Current().split('.')) n.push_back(p.toInt());
    n.resize(4, 0);
    n[3] += delta;
    if (n[3] < 0) n[3] = 0, n[2] -= 1;
    return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." + std::to_string(n[3]);
}

class LinuxUpdater : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        EnsureApplication();
        std::string key;
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_root, &m_cert, &key));
        ASSERT_TRUE(m_service.Start(m_cert, key));
        m_settings->setValue(IvraSettingsStore::MainStore, "ServicesCAFile", QString::fromStdString(m_cert));
        m_updater = std::make_unique<IvraLinuxUpdater>(*m_settings, [this](const std::wstring& title, const std::wstring& text) {
            told.push_back(QString::fromStdWString(title + L": " + text).toStdString());
        });
    }
    void TearDown() override {
        m_updater.reset();
        m_service.Stop();
        ServicesTest::TearDown();
    }
    std::wstring Url() const { return QString::fromStdString(m_service.BaseUrl() + "/ivd/force-latest.txt").toStdWString(); }
    // Runs the event loop until something was told or the bound passed.
    void Settle(size_t count = 1, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (told.size() < count && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    std::string m_cert;
    IvraTestPeer::TestAccountService m_service;
    std::unique_ptr<IvraLinuxUpdater> m_updater;
    std::vector<std::string> told;
};

TEST_F(LinuxUpdater, ANewerVersionIsToldWithItsPageACurrentOneOnlyWhenAsked) {
    m_service.ClearForced();
    m_service.ForceStatus("/ivd/", 200, Bumped(1) + "\npage=https://downloads.example.com/ivra\n");
    m_updater->SilentUpdate(0, Url());
    Settle();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("A newer version of Ivra Display is available: " + Bumped(1)), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("https://downloads.example.com/ivra"), std::string::npos);
    ASSERT_EQ(m_service.Requests().size(), 1u);
    EXPECT_EQ(m_service.Requests()[0].target, "/ivd/force-latest.txt");

    // The same version: silence for the silent check, an answer for the user's own.
    told.clear();
    m_service.ClearForced();
    m_service.ForceStatus("/ivd/", 200, GetVersionStringA() + "\n");  // as the program names itself
    m_updater->SilentUpdate(0, Url());
    Settle(1, 1500);
    EXPECT_TRUE(told.empty());
    m_updater->CheckForUpdates(Url());
    Settle();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("is up to date (version " + Current().toStdString() + ")"), std::string::npos) << told[0];

    // An older one is no update either; a page that is not https is not offered.
    told.clear();
    m_service.ClearForced();
    m_service.ForceStatus("/ivd/", 200, Bumped(-1) + "\n");
    m_updater->CheckForUpdates(Url());
    Settle();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("up to date"), std::string::npos);
    EXPECT_EQ(IvraLinuxUpdater::ParseCheckFile("9.0.0.1\npage=http://plain.example.com/\n").page, "");
}

TEST_F(LinuxUpdater, AFailedCheckIsToldOnlyWhenAskedAndHttpIsRefused) {
    struct Case {
        int status;
        const char* body;
        const char* why;
    } cases[] = {{404, "missing", "answered 404"}, {200, "<html>not a check file</html>", "could not be read"}};
    for (const Case& c : cases) {
        told.clear();
        m_service.ClearForced();
        m_service.ForceStatus("/ivd/", c.status, c.body);
        m_updater->SilentUpdate(0, Url());
        Settle(1, 1500);
        EXPECT_TRUE(told.empty()) << c.why;
        m_updater->CheckForUpdates(Url());
        Settle();
        ASSERT_EQ(told.size(), 1u) << c.why;
        EXPECT_NE(told[0].find(c.why), std::string::npos) << told[0];
    }
    const size_t asked = m_service.Requests().size();
    told.clear();
    m_updater->CheckForUpdates(L"http://localhost:1/ivd/force-latest.txt");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("not an https address"), std::string::npos);
    EXPECT_EQ(m_service.Requests().size(), asked);
}

TEST_F(LinuxUpdater, ThePolicyIsTheSettingAndTheConfigurationSaysWhereUpdatesComeFrom) {
    EXPECT_EQ(IvraLinuxUpdater::ReadPolicy(*m_settings), 1);  // never set: on
    RecordingOpener opener;
    IvraUpdatesAndSupport updates(m_controller, *m_settings, *m_updater, opener);
    updates.setAutoUpdate(false, 1);
    EXPECT_EQ(IvraLinuxUpdater::ReadPolicy(*m_settings), 0);
    updates.setAutoUpdate(true, IvraLinuxUpdater::ReadPolicy(*m_settings));
    EXPECT_EQ(IvraLinuxUpdater::ReadPolicy(*m_settings), 1);
    updates.handleConfigureUpdtes();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("tells you when a newer version is available"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("never downloads or installs a program"), std::string::npos);
    EXPECT_TRUE(IvraLinuxUpdater::IsNewer("3.1", "3.0.9.1"));
    EXPECT_FALSE(IvraLinuxUpdater::IsNewer("3.0.9", "3.0.9.0"));
}

}  // namespace
