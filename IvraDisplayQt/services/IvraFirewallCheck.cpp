#include "IvraDisplayQt/services/IvraFirewallCheck.h"

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "IvraDisplayQt/services/IvraElevation.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <chrono>
#include <thread>
#include <wctype.h>

namespace {

const Ivra::Logger::UnitLog s_log{L"ivqt"};

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

std::unique_ptr<FirewallBackend> Backend(const IvraFirewallCheck::BackendFactory& factory, const std::wstring& exePath) {
    return factory ? factory() : MakeDefaultFirewallBackend(exePath, L"Ivra Display");
}

}  // namespace

IvraFirewallCheck::IvraFirewallCheck(IvraControllerPort& controller, IvraSettingsStore& settings, IvraElevation& elevation,
                                     std::wstring exePath, BackendFactory factory)
    : m_controller(controller),
      m_settings(settings),
      m_elevation(elevation),
      m_exePath(std::move(exePath)),
      m_factory(std::move(factory)),
      m_sleep([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

std::unique_ptr<FirewallManager> IvraFirewallCheck::MakeManager() {
    auto manager = std::make_unique<FirewallManager>(false, Backend(m_factory, m_exePath));
    if (log_get_level() >= 2) manager->SetLogCallback([](const std::string& line) { s_log.Detailed("%s", line.c_str()); });
    return manager;
}

bool IvraFirewallCheck::CheckSwitchedOff() { return GetEnvInt("IVRA_DONT_ADD_TO_FIREWALL") > 0 || m_settings.m_disableFirewallCheck; }

bool IvraFirewallCheck::WasExeRecentlyAddedToFirewall() {
    const std::wstring last =
        m_settings.value(IvraSettingsStore::MainStore, "LastIvraExeAddedToFirewall", QString()).toString().toStdWString();
    s_log.Detailed("LastIvraExeAddedToFirewall from .ini '%s'", WideToUtf8(last).c_str());
    const bool recently = EqualNoCase(last, m_exePath);
    s_log.Detailed("Recently added to firewall %d", int(recently));
    return recently;
}

bool IvraFirewallCheck::DidFirewallProductChangeSinceLastSession() {
    const std::wstring last =
        m_settings.value(IvraSettingsStore::MainStore, "LastFirewallProduct", QString()).toString().toStdWString();
    s_log.Detailed("LastFirewallProduct from .ini '%s'", WideToUtf8(last).c_str());
    FirewallManager manager(false, Backend(m_factory, m_exePath));
    const std::wstring now = manager.Open() ? FirewallProductText(manager.GetFirewallProducts()) : L"default_firewall";
    const bool changed = !EqualNoCase(last, now);
    s_log.Normal("DidFirewallProductChangeSinceLastSession %d", int(changed));
    return changed;
}

void IvraFirewallCheck::AddIvraToWindowsFirewall() {
    m_controller.refreshAnalyticsLoginProperty();
    s_log.Detailed("AddIvraToWindowsFirewall");
    if (CheckSwitchedOff()) {
        s_log.Normal("Skip adding app to firewall.");
        return;
    }
    std::unique_ptr<FirewallManager> manager = MakeManager();
    if (!manager->Open()) {
        s_log.Normal("Warning:  Failed opening FirewallManager.");
        return;
    }
    const FirewallParametersForApp request = OwnFirewallRequest(m_exePath);
    if (manager->IsAppEnabledInFirewall(request)) {
        s_log.Normal("App is already registered with Windows firewall.");
        return;
    }
    m_controller.refreshAnalyticsLoginProperty();
    const bool yes = m_controller.showYesNoPrompt(
        L"Configuring Ivra Display",
        L"<font size=4><p>To connect with your other devices, the Ivra Display app may need to request network "
        L"access from Windows firewall.  Is this okay?</p></font>",
        false);
    s_log.Normal("PromptUserForAddingIvraToFirewall returning %d", int(yes));
    if (yes) {
        const std::string exe = WideToUtf8(m_exePath);
        s_log.Normal("Spawning '%s' to add firewall settings.", exe.c_str());
        // Waited for, and stored only when the rules are really there: a refused or failed elevation
        // brings the question back at the next start.
        if (!m_elevation.Run(exe, {"/ADD_TO_FIREWALL"}) || !manager->IsAppEnabledInFirewall(request)) {
            s_log.Normal("Warning: ShellExecute failed.");
            return;
        }
    } else {
        s_log.Normal("User responded no to firewall prompt. Skip adding ivra.exe to firewall.");
    }
    m_settings.setValue(IvraSettingsStore::MainStore, "LastIvraExeAddedToFirewall", QString::fromStdWString(m_exePath));
    s_log.Detailed("Set LastIvraExeAddedToFirewall in .ini to '%s'", WideToUtf8(m_exePath).c_str());
    const std::wstring products = FirewallProductText(manager->GetFirewallProducts());
    m_settings.setValue(IvraSettingsStore::MainStore, "LastFirewallProduct", QString::fromStdWString(products));
    s_log.Detailed("Set LastFirewallProduct in .ini to '%s'", WideToUtf8(products).c_str());
    m_sleep(1000);
    if (DidFirewallProductChangeSinceLastSession() && manager->IsThirdPartyFirewallPresent() && !manager->IsMcAfeePresent()) {
        s_log.Normal("ShowThirdPartyFirewallMessageBox");
        m_controller.showGenericMessage(
            L"Configuring Ivra Display",
            L"<font size=4><p>Your PC appears to be protected by a non-Microsoft firewall service. Depending on how "
            L"your firewall is configured, you might need to manually add the Ivra Display application to your "
            L"firewall before you can connect Ivra Display to your other devices.  For specific instructions on how "
            L"to add applications to your fireall, please refer to your firewall provider. </p></font>");
    }
}

std::optional<bool> IvraFirewallCheck::FirewallWarningDisabledAfterSignIn() {
    if (CheckSwitchedOff()) return std::nullopt;
    std::unique_ptr<FirewallManager> manager = MakeManager();
    if (!manager->Open()) {
        s_log.Normal("Warning:  Failed opening FirewallManager.");
        return std::nullopt;
    }
    return manager->IsAppEnabledInFirewall(OwnFirewallRequest(m_exePath));
}

namespace {
FirewallManager::LogCallback PrintingSink(std::string* out) {
    return [out](const std::string& line) {
        if (out) *out += line + "\n";
    };
}
}  // namespace

void AddToWindowsFirewall(std::string* out, const std::wstring& exePath, const IvraFirewallCheck::BackendFactory& factory) {
    FirewallManager manager(true, Backend(factory, exePath));
    manager.SetLogCallback(PrintingSink(out));
    if (!manager.Open()) {
        *out += "Warning:  Failed opening FirewallManager.\n";
        return;
    }
    const FirewallParametersForApp request = OwnFirewallRequest(exePath);
    if (manager.IsAppEnabledInFirewall(request)) *out += "App is already registered with Windows firewall.\n";
    else if (manager.AddAppToFirewall(request)) *out += "Added ivra.exe to FirewallManager.\n";
    else *out += "Warning:  Failed adding ivra.exe to FirewallManager.\n";
    manager.Close();
}

void RemoveFromWindowsFirewall(bool allInstances, std::string* out, const std::wstring& exePath,
                               const IvraFirewallCheck::BackendFactory& factory) {
    FirewallManager manager(true, Backend(factory, exePath));
    manager.SetLogCallback(PrintingSink(out));
    if (!manager.Open()) {
        *out += "Warning:  Failed opening FirewallManager.\n";
        return;
    }
    std::wstring name = exePath;
    if (allInstances) {
        const size_t at = name.find_last_of(L"\\/");
        if (at != std::wstring::npos) name = name.substr(at + 1);
    }
    *out += "AppName to remove from firewall '" + WideToUtf8(name) + "'\n";
    *out += manager.RemoveAppFromFirewall(name) ? "Removed ivra.exe from firewall.\n" : "Failed removing ivra.exe from firewall.\n";
    manager.Close();
}
