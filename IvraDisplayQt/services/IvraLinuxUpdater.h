// The updater of the Linux program. The program's own packages are installed by the user (or the system's
// package manager), so this updater only looks: it reads the update-check file over HTTPS and tells the
// user whether a newer version exists, with the page to download it from. It never downloads or runs a
// program. The automatic-update switch is its policy, kept in the settings as "AutoUpdatePolicy" (1: the
// updater may tell about new versions, 0: never asked to).
//
// The check file: its first line the newest version ("a.b.c.d"); a line "page=<https URL>" names the
// download page (else the product site's download page). GUI thread (answers arrive on Qt's event loop).
#pragma once

#include "Subsystems/utility/Ivra_Updater.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <string>

class IvraSettingsStore;
class QNetworkAccessManager;

class IvraLinuxUpdater final : public QObject, public Ivra::Utility::Ivra_Updater {
public:
    // tell: shows the user a message (title, text) and returns when it was closed.
    IvraLinuxUpdater(IvraSettingsStore& settings, std::function<void(const std::wstring&, const std::wstring&)> tell,
                     QObject* parent = nullptr);
    ~IvraLinuxUpdater() override;

    bool IsUpdaterPresent() override { return true; }
    // Tells the user the result, an up-to-date answer and a failed check too.
    void CheckForUpdates(const std::wstring& url) override;
    // Tells the user only about a newer version.
    void SilentUpdate(int kind, const std::wstring& url) override;
    // Tells the user the automatic-update switch's state and where new versions come from.
    void ShowConfiguration() override;
    void SetAutoUpdatePolicy(bool prompt) override;

    // "AutoUpdatePolicy": 1 when it was never written or cannot be read.
    static int ReadPolicy(IvraSettingsStore& settings);
    static void WritePolicy(IvraSettingsStore& settings, int policy);

    struct CheckFile {
        bool valid = false;
        std::string version;  // "a.b.c.d"
        std::string page;     // https, or empty
    };
    static CheckFile ParseCheckFile(const QByteArray& text);
    // True when latest is a higher "a.b.c.d" than current (missing numbers count as 0).
    static bool IsNewer(const std::string& latest, const std::string& current);
    // The largest check file read.
    static constexpr int kMaxCheckFileBytes = 4096;
    static constexpr int kCheckTimeoutMs = 10000;

private:
    void check(const std::wstring& url, bool silent);

    IvraSettingsStore& m_settings;
    std::function<void(const std::wstring&, const std::wstring&)> m_tell;
    QNetworkAccessManager* m_network = nullptr;
    bool m_checking = false;
};
