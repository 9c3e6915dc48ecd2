#include "Subsystems/telemetry/IvraDriverHealth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Ivra::Diagnostics {

namespace {
bool Has(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }
}  // namespace

std::vector<DeviceProperty> GetDevicePropertyKeys(const DeviceTreeNode& node) {
    if (!node.keysListed || node.properties.size() > kMaxDevicePropertyKeys) return {};
    return node.properties;
}

bool IsMisinstalledIvraDevice(const DeviceTreeNode& node, DeviceCheckInfo* out) {
    DeviceCheckInfo info;
    info.instanceId = std::wstring(node.instanceId.begin(), node.instanceId.end()).substr(0, 259);
    info.isOther = node.hasClass && node.classGuid == GUID_DEVCLASS_OTHERDEVICES;
    info.isUndefined = !node.hasClass || node.classGuid == Guid();
    const std::vector<DeviceProperty> keys = GetDevicePropertyKeys(node);
    bool classRead = false;
    for (const DeviceProperty& p : keys) {
        if (!p.readable || p.value.empty()) continue;
        if (DevPropKeyEquals(p.key, DEVPKEY_Device_DeviceDesc)) info.description = PropertyText(&p);
        else if (DevPropKeyEquals(p.key, DEVPKEY_Device_BusReportedDeviceDesc)) info.busReportedDescription = PropertyText(&p);
        else if (DevPropKeyEquals(p.key, DEVPKEY_NAME)) info.name = PropertyText(&p);
        else if (DevPropKeyEquals(p.key, DEVPKEY_Device_Class)) classRead = true;
    }
    if (keys.empty() || !classRead) info.isUndefined = true;
    const bool own = Has(info.instanceId, L"IVRA") || Has(info.description, L"Ivra ") || Has(info.description, L"Ivra_") ||
                     Has(info.name, L"Ivra ") || Has(info.name, L"Ivra_") || Has(info.busReportedDescription, L"Ivra_");
    const bool secondPen = info.description == L"Ivra_Pencil_02" || info.name == L"Ivra_Pencil_02";
    if (out) *out = info;
    return own && (secondPen || info.isOther || info.isUndefined);
}

bool CheckForMisinstalledIvraDrivers(IvraDeviceTree& tree) {
    const char* forced = getenv("IVRA_FORCE_MIS_INSTALL_CHECK");
    if (forced && *forced && strlen(forced) < 260) {
        const int value = atoi(forced);
        printf("Overriding check for mis-installed Ivra drivers, value=%d\n", value);
        fflush(stdout);
        return value != 0;
    }
    std::vector<DeviceTreeNode> nodes;
    if (!tree.ListNodes(nodes)) return false;
    for (const DeviceTreeNode& node : nodes)
        if (IsMisinstalledIvraDevice(node)) return true;
    return false;
}

bool GetIvraDeviceInfFile(const DeviceTreeNode& node, std::wstring& displayName, std::wstring& infPath) {
    std::wstring description, name, inf;
    for (const DeviceProperty& p : GetDevicePropertyKeys(node)) {
        if (!p.readable || p.value.empty()) continue;
        if (DevPropKeyEquals(p.key, DEVPKEY_Device_DeviceDesc)) description = PropertyText(&p);
        else if (DevPropKeyEquals(p.key, DEVPKEY_NAME)) name = PropertyText(&p);
        else if (DevPropKeyEquals(p.key, DEVPKEY_Device_DriverInfPath)) inf = PropertyText(&p);
    }
    const bool own = Has(description, L"Ivra") || Has(description, L"ivra") || Has(name, L"Ivra") || Has(name, L"ivra");
    if (!own) return false;
    displayName = name.empty() ? description : name;
    infPath = inf;
    return !inf.empty();
}

DiagnosticEntryList FindInstalledIvraInfFiles(IvraDeviceTree& tree) {
    DiagnosticEntryList list;
    std::vector<DeviceTreeNode> nodes;
    if (!tree.ListNodes(nodes)) return list;
    for (const DeviceTreeNode& node : nodes) {
        std::wstring display, inf;
        if (!GetIvraDeviceInfFile(node, display, inf)) continue;
        bool known = false;
        for (const DiagnosticEntry& e : list) known = known || e.value == inf;
        if (!known) list.AddEntry(display, inf);
    }
    return list;
}

std::wstring FormatDriverHealthSection(IvraDeviceTree& tree) {
    std::wstring out = L"\n*** Driver Health ***\n\n";
    const bool bad = CheckForMisinstalledIvraDrivers(tree);
    out += bad ? L"  Mis-installed Ivra drivers found:  yes\n" : L"  Mis-installed Ivra drivers found:  no\n";
    std::vector<DeviceTreeNode> nodes;
    if (tree.ListNodes(nodes)) {
        for (const DeviceTreeNode& node : nodes) {
            DeviceCheckInfo info;
            if (!IsMisinstalledIvraDevice(node, &info)) continue;
            out += L"    " + info.instanceId + L"  '" + info.description + L"'" + (info.isOther ? L"  no driver" : L"") +
                   (info.isUndefined ? L"  no setup class" : L"") + L"\n";
        }
    } else {
        out += L"  The device manager's records could not be read.\n";
    }
    const DiagnosticEntryList packages = FindInstalledIvraInfFiles(tree);
    out += FormatWideText(L"  Driver packages of Ivra devices:  %zu\n", packages.size());
    for (const DiagnosticEntry& e : packages) out += L"    " + e.name + L" = \"" + e.value + L"\"\n";
    out += L"\n*** End ***\n\n";
    return out;
}

}  // namespace Ivra::Diagnostics
