// The program's section of the diagnostics report: the sign-in state and the service, credentials named but
// never shown, the settings that change behaviour, and the log's last lines with their secrets masked.
#include "IvraDisplayQt/services/IvraDiagnosticsState.h"
#include "IvraDisplayQt/services/tests/services_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

TEST_F(ServicesTest, TheProgramsReportSectionNamesItsStateAndKeepsItsSecrets) {
    const char* token = "tok-5d1f0a9c3b";
    const char* sealed = "sealed-Zm9vYmFyYmF6";
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", "report.user@example.com");
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", sealed);
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraRDPAuthToken", token);
    m_settings->setValue(IvraSettingsStore::MainStore, "ServicesBaseURL", "https://accounts.example.com");
    m_settings->setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", 1);
    m_settings->setValue(IvraSettingsStore::MainStore, "CrashReportDSN", "https://0123456789abcdef0123456789abcdef@c.example.com/4");
    const std::string logPath = m_root + "/ivra.log";
    {
        std::ofstream log(logPath);
        for (int i = 0; i < 100; ++i) log << "line " << i << "\n";
        log << "[x]: sign-in answer token=" << token << "&state=1\n";
    }
    const std::wstring text = IvraDiagnosticsState::ProgramStateReport(*m_settings, true, logPath, 20);
    const std::string s(text.begin(), text.end());
    for (const char* expected : {"Signed in:  yes", "Account stored:  yes", "Account service:  https://accounts.example.com",
                                 "IvraPasswordForRDP:  stored (not shown)", "IvraRDPAuthToken:  stored (not shown)",
                                 "OkayToSendAnalytics:  1", "EnablePrivacyMode:  (not set)",
                                 "CrashReportDSN:  set (not shown)", "line 99", "sign-in answer token="})
        EXPECT_NE(s.find(expected), std::string::npos) << expected << "\n" << s;
    EXPECT_EQ(s.find("line 80\n"), std::string::npos) << "only the last lines";
    for (const char* secret : {token, sealed, "0123456789abcdef0123456789abcdef"})
        EXPECT_EQ(s.find(secret), std::string::npos) << secret;
    // Written by another process: the running program's state is not known; a missing log is said.
    const std::wstring other = IvraDiagnosticsState::ProgramStateReport(*m_settings, std::nullopt, m_root + "/none.log");
    EXPECT_NE(other.find(L"Signed in:  not known"), std::wstring::npos);
    EXPECT_NE(other.find(L"cannot be read"), std::wstring::npos);
}
