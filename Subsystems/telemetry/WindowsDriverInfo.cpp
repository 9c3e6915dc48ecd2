#include "Subsystems/telemetry/WindowsDriverInfo.h"

#include "Platform/text/utf.h"

#include <ctime>
#include <cwctype>

namespace Ivra::Diagnostics {

namespace {

std::wstring W(const std::string& s) { return Platform::text::FromUtf8Lenient(s); }
// Names that come from the machine (program paths, service descriptions): control characters escaped.
std::wstring E(const std::string& s) { return EscapePeerText(s); }
std::wstring U(uint64_t v) { return std::to_wstring(v); }

const wchar_t* ServiceTypeText(uint32_t type) {
    switch (type) {
        case 1: return L"kernel_driver";
        case 2: return L"file_system_driver";
        case 16: return L"win32_own_process";
        case 32: return L"win32_share_process";
        default: return L"unknown_service_type";
    }
}

const wchar_t* ServiceStateText(uint32_t state) {
    switch (state) {
        case 1: return L"stopped";
        case 2: return L"start_pending";
        case 3: return L"stop_pending";
        case 4: return L"running";
        case 5: return L"continue_pending";
        case 6: return L"pause_pending";
        case 7: return L"paused";
        default: return L"unknown_state";
    }
}

std::wstring FoldAscii(std::wstring s) {
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) return false;
    return true;
}

bool PathLike(const std::wstring& v) {
    if (v.size() < 4) return false;
    const bool quote = v[0] == L'"' || v[0] == L'\'';
    if (v[1] == L':' && v[2] == L'\\') return true;
    if (quote && v[2] == L':' && v[3] == L'\\') return true;
    // This system's absolute paths.
    return v[0] == L'/' || (quote && v[1] == L'/');
}

void AddProperties(DiagnosticEntryList& entries, const std::vector<DeviceProperty>& properties, bool classProperties) {
    for (size_t j = 0; j < properties.size(); ++j) {
        const DeviceProperty& p = properties[j];
        // A value is read into a buffer of 32,768 bytes; a longer one counts as unreadable.
        const bool read = p.readable && p.value.size() <= 32768;
        entries.AddEntry(FormatDumpText(L"Property_Key_%zu", j),
                         PropertyLine(p.key, read, p.value.data(), p.type, static_cast<uint32_t>(p.value.size()), classProperties));
    }
}

}  // namespace

std::wstring DriverInfoSourceText(uint32_t bits) {
    static const std::pair<uint32_t, const wchar_t*> order[] = {
        {kSourceDriverEnum, L"driver-enum "},        {kSourceProcessEnum, L"process-enum "},
        {kSourceServiceEnum, L"service-enum "},      {kSourceRegisteredDrivers, L"registered-drivers "},
        {kSourceLocalModules, L"local-modules "},    {kSourceIvraAppModules, L"ivraapp-modules "},
        {kSourcePnpDevices, L"pnp-devices "},        {kSourcePnpClasses, L"pnp-classes "},
        {kSourceIvraBusInterface, L"ivrabus-interface "}};
    std::wstring out;
    for (const auto& [bit, text] : order)
        if (bits & bit) out += text;
    return out.empty() ? L"other-unknown " : out;
}

std::optional<std::wstring> DriverInfoItem::Entry(const std::wstring& name) const {
    for (const DiagnosticEntry& e : entries)
        if (EqualNoCase(e.name, name)) return e.value;
    return std::nullopt;
}

std::vector<std::wstring> DumpSearchWords() { return {L"Apple", L"Ivra", L"iTunes", L"Bonjour", L"avahi", L"usbmuxd"}; }

std::optional<size_t> FindNoCase(const std::wstring& text, const std::wstring& word, int flag) {
    const size_t at = flag == 0 ? FoldAscii(text).find(FoldAscii(word)) : text.find(word);
    if (at == std::wstring::npos) return std::nullopt;
    return at;
}

std::optional<std::wstring> FileNamePart(const std::wstring& path) {
    const size_t at = path.find_last_of(L"\\/");
    if (at == std::wstring::npos) return std::nullopt;
    return path.substr(at + 1);
}

WindowsDriverInfo::WindowsDriverInfo(IvraSystemInventory& inventory, std::vector<IvraDeviceTree*> deviceTrees)
    : m_inventory(inventory), m_trees(std::move(deviceTrees)) {}

void WindowsDriverInfo::CollectInformation() {
    m_items.clear();
    m_failedSteps = 0;
    const uint32_t mainProgram = m_inventory.MainProgramProcessId();
    Progress();
    bool (WindowsDriverInfo::*const steps[])() = {
        &WindowsDriverInfo::CollectDriverInfoFromWindows,       &WindowsDriverInfo::CollectProcessInfoFromWindows,
        &WindowsDriverInfo::CollectServiceInfoFromWindows,      &WindowsDriverInfo::CollectRegisteredDriverInfoFromWindows,
        &WindowsDriverInfo::CollectDriversFromPnPManager,       &WindowsDriverInfo::CollectDeviceInfoClasses,
        &WindowsDriverInfo::CollectIvraBusEnumeratorInfo};
    for (auto step : steps) {
        if (!(this->*step)()) ++m_failedSteps;
        Progress();
    }
    if (mainProgram == 0 || mainProgram != m_inventory.CurrentProcessId()) {
        if (!CollectLoadedModules(0)) ++m_failedSteps;
        Progress();
    }
    if (mainProgram != 0) {
        if (!CollectLoadedModules(mainProgram)) ++m_failedSteps;
        Progress();
    }
}

bool WindowsDriverInfo::CollectDriverInfoFromWindows() {
    std::vector<KernelModuleRecord> modules;
    if (!m_inventory.LoadedDrivers(modules) || modules.empty()) return false;
    for (size_t i = 0; i < modules.size(); ++i) {
        DriverInfoItem item;
        item.sources = kSourceDriverEnum;
        item.name = W(modules[i].name);
        item.entries.AddEntry(L"Driver_Enumeration_Index", U(i));
        item.entries.AddEntry(L"Driver_File", W(modules[i].file));
        m_items.push_back(std::move(item));
        if (i % 10 == 9) Progress();
    }
    return true;
}

bool WindowsDriverInfo::CollectProcessInfoFromWindows() {
    const std::vector<ProcessRecord> processes = m_inventory.Processes();
    for (size_t i = 0; i < processes.size(); ++i) {
        DriverInfoItem item;
        item.sources = kSourceProcessEnum;
        const uint32_t pid = processes[i].pid;
        item.name = FormatDumpText(L"Unnamed_Process_%u", pid);
        item.entries.AddEntry(L"Process_Enumeration_Index", U(i));
        item.entries.AddEntry(L"Process_Id", U(pid));
        ProcessRecord details;
        if (pid != 0 && m_inventory.ProcessDetails(pid, details)) {
            item.entries.AddEntry(L"Process_Image_File", E(details.imagePath));
            item.name = E(details.imagePath);
            if (!details.commandLine.empty()) item.entries.AddEntry(L"Command_Line", E(details.commandLine));
        }
        m_items.push_back(std::move(item));
        if (i % 10 == 9) Progress();
    }
    return true;
}

bool WindowsDriverInfo::CollectServiceInfoFromWindows() {
    std::vector<ServiceRecord> services;
    if (!m_inventory.Services(services)) return false;
    for (size_t i = 0; i < services.size(); ++i) {
        const ServiceRecord& s = services[i];
        DriverInfoItem item;
        item.sources = kSourceServiceEnum;
        item.name = E(s.name);
        DiagnosticEntryList& e = item.entries;
        e.AddEntry(L"Service_Enumeration_Index", U(i));
        e.AddEntry(L"Service_Name", E(s.name));
        e.AddEntry(L"Display_Name", E(s.displayName));
        e.AddEntry(L"Service_Type", ServiceTypeText(s.status.type));
        e.AddEntry(L"Current_State", ServiceStateText(s.status.currentState));
        e.AddEntry(L"Controls_Accepted", U(s.status.controlsAccepted));
        e.AddEntry(L"Win32_Exit_Code", U(s.status.win32ExitCode));
        e.AddEntry(L"Service_Specific_Exit_Code", U(s.status.serviceSpecificExitCode));
        e.AddEntry(L"Check_Point", U(s.status.checkPoint));
        e.AddEntry(L"Wait_Hint", U(s.status.waitHint));
        e.AddEntry(L"Process_Id", U(s.status.processId));
        e.AddEntry(L"Service_Flags", U(s.status.serviceFlags));
        ProcessRecord details;
        if (s.status.processId != 0 && m_inventory.ProcessDetails(s.status.processId, details)) {
            e.AddEntry(L"Process_Image_File", E(details.imagePath));
            if (!details.commandLine.empty()) e.AddEntry(L"Command_Line", E(details.commandLine));
        }
        m_items.push_back(std::move(item));
        if (i % 10 == 9) Progress();
    }
    return true;
}

bool WindowsDriverInfo::CollectRegisteredDriverInfoFromWindows() {
    std::vector<RegisteredDriverRecord> drivers;
    if (!m_inventory.RegisteredDrivers(drivers)) return false;
    for (size_t i = 0; i < drivers.size(); ++i) {
        DriverInfoItem item;
        item.sources = kSourceRegisteredDrivers;
        item.name = W(drivers[i].subkey);
        item.entries.AddEntry(L"Registered_Driver_Index", U(i));
        item.entries.AddEntry(L"Subkey_Name", W(drivers[i].subkey));
        item.entries.AddEntry(L"Subkey_Class", W(drivers[i].subkeyClass));
        m_items.push_back(std::move(item));
        if (i % 10 == 9) Progress();
    }
    return true;
}

bool WindowsDriverInfo::CollectDriversFromPnPManager() {
    size_t index = 0;
    for (IvraDeviceTree* tree : m_trees) {
        std::vector<DeviceTreeNode> nodes;
        if (!tree->ListNodes(nodes)) continue;
        for (const DeviceTreeNode& node : nodes) {
            DriverInfoItem item;
            item.sources = kSourcePnpDevices;
            DiagnosticEntryList& e = item.entries;
            e.AddEntry(L"Pnp_Devices_Enumeration_Index", U(index));
            e.AddEntry(L"DEVINFO.ClassGuid", FormatGuid(node.classGuid));
            if (node.classGuid == GUID_DEVCLASS_OTHERDEVICES) e.AddEntry(L"Is_In_Other_Devices_Class", L"true");
            e.AddEntry(L"DEVINFO.DevInst", U(node.devInst));
            item.name = W(node.instanceId.substr(0, 259));
            e.AddEntry(L"Device_Instance_ID", item.name);
            if (node.keysListed && node.properties.size() <= 1000) {
                AddProperties(e, node.properties, false);
                if (!FindProperty(node.properties, DEVPKEY_Device_Class))
                    e.AddEntry(L"WARNING_Has_No_DEVPKEY_Device_Class", L"true");
            }
            // The device's service, and that service's state when the service step listed it.
            std::wstring service;
            for (const DiagnosticEntry& entry : e) {
                if (entry.value.find(L"DEVPKEY_Device_Service") == std::wstring::npos) continue;
                const size_t at = entry.value.find(L" string=\"");
                if (at == std::wstring::npos) continue;
                const size_t start = at + 9;
                const size_t end = entry.value.find(L'"', start);
                service = entry.value.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
                break;
            }
            if (!service.empty()) {
                const std::vector<size_t> hits = FindItems(service, kSourceServiceEnum, true, true, false);
                if (!hits.empty()) {
                    const DriverInfoItem& s = m_items[hits[0]];
                    e.AddEntry(L"Corresponding_Service_Exists", L"true");
                    e.AddEntry(L"Corresponding_Service_Index_In_List", U(hits[0]));
                    e.AddEntry(L"Corresponding_Service_Name", s.name);
                    const auto state = s.Entry(L"Current_State");
                    if (state && !state->empty()) e.AddEntry(L"Corresponding_Service_State", *state);
                }
            }
            std::wstring status;
            for (const DiagnosticEntry& entry : e) {
                if (entry.value.find(L"DEVPKEY_Device_DevNodeStatus") == std::wstring::npos) continue;
                const size_t at = entry.value.find(L" dword=");
                if (at == std::wstring::npos) continue;
                status = entry.value.substr(at + 7);
                break;
            }
            e.AddEntry(L"DevNodeStatus", status.empty() ? L"UNDEFINED" : status);
            m_items.push_back(std::move(item));
            if (index % 10 == 9) Progress();
            ++index;
        }
    }
    return true;
}

bool WindowsDriverInfo::CollectDeviceInfoClasses() {
    size_t index = 0;
    for (IvraDeviceTree* tree : m_trees) {
        std::vector<DeviceSetupClass> classes;
        if (!tree->ListClasses(classes)) continue;
        for (const DeviceSetupClass& c : classes) {
            DriverInfoItem item;
            item.sources = kSourcePnpClasses;
            const std::wstring guid = FormatGuid(c.guid);
            item.name = c.name.empty() ? guid : W(c.name);
            DiagnosticEntryList& e = item.entries;
            e.AddEntry(L"Device_Class_Enumeration_Index", U(index));
            e.AddEntry(L"Device_Class_Guid", guid);
            e.AddEntry(L"Device_Class_Name", W(c.name));
            e.AddEntry(L"Device_Class_Description", W(c.description));
            e.AddEntry(L"Is_Device_Class", L"true");
            if (c.keysListed && c.properties.size() <= 1000) {
                e.AddEntry(L"Property_Key_Count", U(c.properties.size()));
                AddProperties(e, c.properties, true);
            } else {
                e.AddEntry(L"SetupDiGetClassPropertyKeys_Failed", L"true");
            }
            m_items.push_back(std::move(item));
            if (index % 10 == 9) Progress();
            ++index;
        }
    }
    return true;
}

bool WindowsDriverInfo::CollectIvraBusEnumeratorInfo() {
    if (m_trees.empty()) return false;
    std::vector<DeviceInterfaceInstance> instances;
    if (!m_trees.front()->ListInterfaces(GUID_DEVINTERFACE_BUSENUM_IVRA, instances)) return false;
    const std::wstring guid = FormatGuid(GUID_DEVINTERFACE_BUSENUM_IVRA);
    for (size_t i = 0; i < instances.size(); ++i) {
        DriverInfoItem item;
        item.sources = kSourceIvraBusInterface;
        item.name = guid;
        item.entries.AddEntry(L"Device_Interface_Guid", guid);
        item.entries.AddEntry(L"Device_Class_Interface_Index", U(i));
        item.entries.AddEntry(L"Is_Device_Interface", L"true");
        if (instances[i].properties.size() <= 1000) AddProperties(item.entries, instances[i].properties, false);
        m_items.push_back(std::move(item));
    }
    return true;
}

bool WindowsDriverInfo::CollectLoadedModules(uint32_t processId) {
    std::vector<ModuleRecord> modules;
    if (!m_inventory.LoadedModules(processId, modules) || modules.empty()) return false;
    for (size_t i = 0; i < modules.size() && i < 10000; ++i) {
        if (!modules[i].readable) continue;
        DriverInfoItem item;
        item.sources = processId ? kSourceIvraAppModules : kSourceLocalModules;
        const std::wstring path = E(modules[i].path);
        item.name = FileNamePart(path).value_or(path);
        item.entries.AddEntry(L"Module_Enumeraton_Index", U(i));
        item.entries.AddEntry(L"Module_File", path);
        m_items.push_back(std::move(item));
        if (i % 10 == 9) Progress();
    }
    return true;
}

std::vector<size_t> WindowsDriverInfo::FindItems(const std::wstring& word, uint32_t mask, bool reducePaths, bool wholeText,
                                                 bool ignoreCase) const {
    std::vector<size_t> out;
    auto matches = [&](const std::wstring& text) {
        if (wholeText) return ignoreCase ? EqualNoCase(text, word) : text == word;
        return FindNoCase(text, word, 0).has_value();
    };
    for (size_t i = 0; i < m_items.size(); ++i) {
        const DriverInfoItem& item = m_items[i];
        if (mask && (item.sources & mask) != mask) continue;
        bool hit = matches(item.name);
        for (const DiagnosticEntry& e : item.entries) {
            if (hit) break;
            std::wstring value = e.value;
            if (reducePaths && PathLike(value)) value = FileNamePart(value).value_or(value);
            hit = matches(e.name) || matches(value);
        }
        if (hit) out.push_back(i);
    }
    return out;
}

size_t WindowsDriverInfo::CountItems(uint32_t mask) const {
    size_t n = 0;
    for (const DriverInfoItem& item : m_items)
        if ((item.sources & mask) == mask) ++n;
    return n;
}

std::wstring WindowsDriverInfo::FormatItem(const DriverInfoItem& item) const {
    std::wstring out = L"  Data source(s):  " + DriverInfoSourceText(item.sources) + L"\n";
    for (const DiagnosticEntry& e : item.entries) out += L"  " + e.name + L"=" + e.value + L"\n";
    return out;
}

std::wstring WindowsDriverInfo::FormatReport() const {
    if (m_items.empty()) return L"No data available!\n";
    std::wstring out = L"Drivers/Services/Modules Data Dump\n";
    const time_t now = time(nullptr);
    char when[64] = {};
    ctime_r(&now, when);
    out += W(when) + L"\n";
    for (size_t i = 0; i < m_items.size(); ++i) {
        out += L"List item " + U(i) + L" of " + U(m_items.size()) + L", '" + m_items[i].name + L"'\n";
        out += FormatItem(m_items[i]);
    }
    auto entry = [](const DriverInfoItem& item, const wchar_t* name) {
        const auto v = item.Entry(name);
        return v && !v->empty() ? *v : std::wstring(L"not found");
    };
    for (const std::wstring& word : DumpSearchWords()) {
        out += L"\n";
        const std::vector<size_t> hits = FindItems(word, 0, true, false, false);
        if (hits.empty()) {
            out += L"No matching items for '" + word + L"'\n";
            continue;
        }
        out += L"Number of items matching '" + word + L"':  " + U(hits.size()) + L"\n";
        for (size_t m = 0; m < hits.size(); ++m) {
            const DriverInfoItem& item = m_items[hits[m]];
            out += L"  Match " + U(m) + L":\n";
            out += L"    List item " + U(hits[m]) + L", '" + item.name + L"' from " + DriverInfoSourceText(item.sources) + L"\n";
            if (item.sources & kSourceServiceEnum) out += L"      Current state:  " + entry(item, L"Current_State") + L"\n";
            if (item.sources & (kSourceLocalModules | kSourceIvraAppModules))
                out += L"      File:  " + entry(item, L"Module_File") + L"\n";
            if (item.sources & kSourcePnpDevices) {
                const auto service = item.Entry(L"Corresponding_Service_Name");
                if (service && !service->empty())
                    out += L"      Corresponding service \"" + *service + L"\" current state:  " +
                           entry(item, L"Corresponding_Service_State") + L"\n";
                out += L"      DevNodeStatus:  " + entry(item, L"DevNodeStatus") + L"\n";
            }
        }
        Progress();
    }
    out += L"\nTotal items:  " + U(m_items.size()) + L"\n";
    const std::pair<uint32_t, const wchar_t*> counts[] = {
        {kSourceServiceEnum, L"  Appeared in service enumeration APIs:  "},
        {kSourceProcessEnum, L"  Appeared in process enumeration APIs:  "},
        {kSourceDriverEnum, L"  Appeared in driver enumeration APIs:  "},
        {kSourceRegisteredDrivers, L"  Appeared in registry driver database:  "},
        {kSourceLocalModules, L"  Appeared in current process loaded modules:  "},
        {kSourceIvraAppModules, L"  Appeared in Ivra app's process loaded modules:  "},
        {kSourcePnpDevices, L"  Appeared in PnP devices:  "},
        {kSourcePnpClasses, L"  Appeared in PnP classes:  "},
        {kSourceIvraBusInterface, L"  Appeared in Ivra bus interface:  "}};
    for (const auto& [bit, text] : counts) out += text + U(CountItems(bit)) + L"\n";
    out += L"\n***end***\n";
    return out;
}

}  // namespace Ivra::Diagnostics
