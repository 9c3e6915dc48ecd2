// Starts the outside updater program, installed beside this program, with the switches of one action.
// The updater is never waited for and its results are not read.
#pragma once

#include <string>
#include <vector>

namespace Ivra::Utility {

class Ivra_Updater {
public:
    Ivra_Updater();
    virtual ~Ivra_Updater();

    virtual bool IsUpdaterPresent();
    // "/checknow", plus "-url" and the URL when it is not empty.
    virtual void CheckForUpdates(const std::wstring& url);
    // "/silent" (kind 0 and any other), "/silentcritical" (1), "/silentall" (2), plus "-url" and the URL.
    virtual void SilentUpdate(int kind, const std::wstring& url);
    // "/configure".
    virtual void ShowConfiguration();
    // "/set autoupdatepolicy Prompt" or "/set autoupdatepolicy Disable".
    virtual void SetAutoUpdatePolicy(bool prompt);
    virtual std::wstring GetUpdaterFileName();
    // A file name in this program's folder; a name with a path separator is never started.
    virtual void SetUpdaterFileName(const std::wstring& fileName);

    // The updater's full path: this program's folder and the file name (empty when the name is not a
    // plain file name).
    std::wstring UpdaterPath() const;

private:
    void Invoke(const std::vector<std::wstring>& arguments);

    std::wstring m_updaterFileName;
};

}  // namespace Ivra::Utility
