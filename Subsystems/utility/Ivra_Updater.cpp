#include "Subsystems/utility/Ivra_Updater.h"

#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <sys/stat.h>

namespace Ivra::Utility {

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_Updater"};
}

Ivra_Updater::Ivra_Updater() : m_updaterFileName(L"IvraUpdater.exe") {}

Ivra_Updater::~Ivra_Updater() = default;

std::wstring Ivra_Updater::UpdaterPath() const {
    // Only a plain file name in this program's own folder: no separators, no parent or current folder.
    if (m_updaterFileName.empty() || m_updaterFileName == L"." || m_updaterFileName == L".." ||
        m_updaterFileName.find_first_of(L"/\\") != std::wstring::npos ||
        m_updaterFileName.find(L'\0') != std::wstring::npos)
        return {};
    const std::string exe = Platform::paths::ExecutablePath();
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    return Utf8ToWide(exe.substr(0, slash + 1)) + m_updaterFileName;
}

bool Ivra_Updater::IsUpdaterPresent() {
    const std::wstring path = UpdaterPath();
    s_log.Normal(L"Path to Updater is %ls", path.c_str());
    struct stat st;
    return !path.empty() && stat(WideToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Ivra_Updater::Invoke(const std::vector<std::wstring>& arguments) {
    std::wstring text;
    for (const std::wstring& a : arguments) text += (text.empty() ? L"" : L" ") + a;
    s_log.Normal(L"Invoking Updater with arguments [%ls]\n", text.c_str());
    // Each switch and the URL are separate arguments: nothing is parsed by a shell.
    const std::string path = WideToUtf8(UpdaterPath());
    std::vector<std::string> argv = {path};
    for (const std::wstring& a : arguments) argv.push_back(WideToUtf8(a));
    Platform::process::SpawnOptions options;
    options.newSession = true;
    const pid_t pid = Platform::process::Spawn(path, argv, options);
    Platform::process::ReapInBackground(pid);
}

void Ivra_Updater::CheckForUpdates(const std::wstring& url) {
    s_log.Normal(L"Checking for Updates");
    if (!IsUpdaterPresent()) return;
    std::vector<std::wstring> args = {L"/checknow"};
    if (!url.empty()) args.insert(args.end(), {L"-url", url});
    Invoke(args);
}

void Ivra_Updater::SilentUpdate(int kind, const std::wstring& url) {
    s_log.Normal(L"Performing Silent Update");
    if (!IsUpdaterPresent()) return;
    std::vector<std::wstring> args = {kind == 1 ? L"/silentcritical" : kind == 2 ? L"/silentall" : L"/silent"};
    if (!url.empty()) args.insert(args.end(), {L"-url", url});
    Invoke(args);
}

void Ivra_Updater::ShowConfiguration() {
    s_log.Normal(L"Showing Updater Configuration");
    if (!IsUpdaterPresent()) return;
    Invoke({L"/configure"});
}

void Ivra_Updater::SetAutoUpdatePolicy(bool prompt) {
    s_log.Normal(L"Setting Updater Auto Update Policy");
    if (!IsUpdaterPresent()) return;
    Invoke({L"/set", L"autoupdatepolicy", prompt ? L"Prompt" : L"Disable"});
}

std::wstring Ivra_Updater::GetUpdaterFileName() { return m_updaterFileName; }

void Ivra_Updater::SetUpdaterFileName(const std::wstring& fileName) { m_updaterFileName = fileName; }

}  // namespace Ivra::Utility
