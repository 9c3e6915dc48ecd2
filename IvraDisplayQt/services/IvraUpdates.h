// The controller's answers to the interface's update, help, support and link requests, and the
// command line's pre-run update. The updater is the outside program beside this one; links and the
// support mail open with the desktop's opener (http, https and mailto only).
#pragma once

#include <QString>

#include <string>

class IvraControllerPort;
class IvraSettingsStore;
namespace Ivra::Utility {
class Ivra_Updater;
}

namespace IvraUpdateUrls {
// The check files on the update host.
std::wstring ForceLatest();
std::wstring CheckModern();
std::wstring CheckInfrequent();
// "https://" plus the product web site plus the path.
std::wstring ProductPage(const std::wstring& path);
}  // namespace IvraUpdateUrls

// Opens links for the controller (the desktop's opener in the program; tests record).
class IvraLinkOpener {
public:
    virtual ~IvraLinkOpener() = default;
    virtual bool OpenURL(const std::wstring& url);
    virtual bool OpenMailURI(const std::wstring& uri);
};

class IvraUpdatesAndSupport {
public:
    IvraUpdatesAndSupport(IvraControllerPort& controller, IvraSettingsStore& settings, Ivra::Utility::Ivra_Updater& updater,
                          IvraLinkOpener& opener);

    void checkForUpdates(bool silentIfNoUpdatesFound = false);
    void handleCheckForUpdates();
    void handleConfigureUpdtes();
    // currentPolicy: the updater's policy as read at interface start (0 off).
    void setAutoUpdate(bool autoUpdate, int currentPolicy);
    void openHelpCenter(const std::wstring& languageCode);
    void askQuestion(const std::wstring& osName, bool runningAsSystem, const QString& locale);
    void handleOpenURL(const QString& urlToOpen);

    static std::wstring HelpCenterUrl(const std::wstring& languageCode);
    // The "mailto:" link of the support mail.
    static std::string SupportMailUri(const std::string& recipient, const std::string& subject, const std::string& body);
    // The support mail's body.
    std::string SupportMailBody(const std::wstring& osName, bool runningAsSystem, const QString& locale);

private:
    IvraControllerPort& m_controller;
    IvraSettingsStore& m_settings;
    Ivra::Utility::Ivra_Updater& m_updater;
    IvraLinkOpener& m_opener;
};

// The /RUN_UPDATER action: a silent update unless the machine policy DisableAutoUpdate is set; the
// infrequent check in the critical kind while the public settings copy shows no use. Printed text goes
// to *out.
void PreRunUpdater(Ivra::Utility::Ivra_Updater& updater, bool autoUpdateDisabledByPolicy, bool programUsed, std::string* out);
