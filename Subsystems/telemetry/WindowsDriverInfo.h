// The drivers, devices, services and modules dump: one pass over the machine's loaded kernel modules,
// processes, services, registered driver packages, devices, device classes, the program's bus interface
// and the modules of this process and of the running main program, into one flat list of items, each
// with named text entries, rendered as "Drivers/Services/Modules Data Dump". The report then searches
// the list for the program's and its outside helpers' names and repeats where each hit stands.
#pragma once

#include "Subsystems/telemetry/IvraDeviceTree.h"
#include "Subsystems/telemetry/IvraDiagnosticText.h"
#include "Subsystems/telemetry/IvraSystemInventory.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Ivra::Diagnostics {

enum DriverInfoSource : uint32_t {
    kSourceDriverEnum = 0x1,
    kSourceServiceEnum = 0x2,
    kSourceRegisteredDrivers = 0x4,
    kSourceProcessEnum = 0x8,
    kSourceLocalModules = 0x10,
    kSourceIvraAppModules = 0x20,
    kSourcePnpDevices = 0x40,
    kSourcePnpClasses = 0x80,
    kSourceIvraBusInterface = 0x100,
};

std::wstring DriverInfoSourceText(uint32_t bits);

struct DriverInfoItem {
    uint32_t sources = 0;
    std::wstring name;
    DiagnosticEntryList entries;
    // The value of the first entry whose name equals the text without regard to case; none when absent.
    std::optional<std::wstring> Entry(const std::wstring& name) const;
};

// The words the report searches for: the program, the Apple components, and the DNS-SD service with
// the multiplexer daemon that stand in for them on this system.
std::vector<std::wstring> DumpSearchWords();

class WindowsDriverInfo {
public:
    // The inventory and the device trees (the program's first: it holds the bus interface) must outlive
    // the object.
    WindowsDriverInfo(IvraSystemInventory& inventory, std::vector<IvraDeviceTree*> deviceTrees);

    void CollectInformation();
    std::wstring FormatReport() const;
    std::vector<size_t> FindItems(const std::wstring& word, uint32_t sourceMask, bool reducePaths, bool wholeText,
                                  bool ignoreCase) const;
    size_t CountItems(uint32_t sourceMask) const;
    void AddItem(const DriverInfoItem& item) { m_items.push_back(item); }
    std::wstring FormatItem(const DriverInfoItem& item) const;

    bool CollectDriverInfoFromWindows();
    bool CollectProcessInfoFromWindows();
    bool CollectServiceInfoFromWindows();
    bool CollectRegisteredDriverInfoFromWindows();
    bool CollectDriversFromPnPManager();
    bool CollectDeviceInfoClasses();
    bool CollectIvraBusEnumeratorInfo();
    bool CollectLoadedModules(uint32_t processId);

    const std::vector<DriverInfoItem>& Items() const { return m_items; }
    uint64_t FailedSteps() const { return m_failedSteps; }
    std::function<void()> m_progressCallback;

private:
    void Progress() const {
        if (m_progressCallback) m_progressCallback();
    }

    IvraSystemInventory& m_inventory;
    std::vector<IvraDeviceTree*> m_trees;
    std::vector<DriverInfoItem> m_items;
    uint64_t m_failedSteps = 0;
};

// The position of the word in the text; with flag 0 both are compared with ASCII letters folded.
std::optional<size_t> FindNoCase(const std::wstring& text, const std::wstring& word, int flag);
// The text after the last path separator ('\' or '/'); none when it holds none.
std::optional<std::wstring> FileNamePart(const std::wstring& path);

}  // namespace Ivra::Diagnostics
