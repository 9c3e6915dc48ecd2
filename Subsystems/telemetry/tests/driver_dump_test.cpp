// The drivers, devices, services and modules dump: the items of each step, the service correlation,
// the search with its path reduction, the report's form, and a run on this machine.
#include "Subsystems/telemetry/WindowsDriverInfo.h"

#include "Platform/text/utf.h"
#include "Subsystems/telemetry/tests/tree_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

using namespace IvraTest;

namespace {

class MadeInventory : public IvraSystemInventory {
public:
    bool LoadedDrivers(std::vector<KernelModuleRecord>& out) override {
        out = drivers;
        return !drivers.empty();
    }
    std::vector<ProcessRecord> Processes() override { return processes; }
    bool ProcessDetails(uint32_t pid, ProcessRecord& out) override {
        for (const ProcessRecord& p : processes)
            if (p.pid == pid && p.opened) {
                out = p;
                return true;
            }
        return false;
    }
    bool Services(std::vector<ServiceRecord>& out) override {
        out = services;
        return servicesOk;
    }
    bool RegisteredDrivers(std::vector<RegisteredDriverRecord>& out) override {
        out = registered;
        return true;
    }
    bool LoadedModules(uint32_t pid, std::vector<ModuleRecord>& out) override {
        out = pid ? appModules : localModules;
        return !out.empty();
    }
    uint32_t MainProgramProcessId() override { return mainProgram; }
    uint32_t CurrentProcessId() override { return 100; }

    std::vector<KernelModuleRecord> drivers;
    std::vector<ProcessRecord> processes;
    std::vector<ServiceRecord> services;
    bool servicesOk = true;
    std::vector<RegisteredDriverRecord> registered;
    std::vector<ModuleRecord> localModules, appModules;
    uint32_t mainProgram = 0;
};

const DriverInfoItem* Named(const WindowsDriverInfo& d, const std::wstring& name, uint32_t source) {
    for (const DriverInfoItem& i : d.Items())
        if (i.name == name && (i.sources & source)) return &i;
    return nullptr;
}

TEST(DriverDump, EmptyListHasNoData) {
    MadeInventory inventory;
    WindowsDriverInfo d(inventory, {});
    EXPECT_EQ(d.FormatReport(), L"No data available!\n");
    EXPECT_EQ(DriverInfoSourceText(0), L"other-unknown ");
    EXPECT_EQ(DriverInfoSourceText(kSourcePnpDevices | kSourceDriverEnum | kSourceServiceEnum),
              L"driver-enum service-enum pnp-devices ");
}

TEST(DriverDump, ModulesOfThisProcessAndOfTheMainProgram) {
    MadeInventory inventory;
    inventory.localModules = {{true, "/usr/lib/libc.so.6"}, {false, ""}, {true, "/opt/ivra/libivra.so"}};
    inventory.appModules = {{true, "/opt/ivra/ivra"}};
    struct Case {
        uint32_t mainProgram;
        size_t local, app;
    } cases[] = {{0, 2, 0}, {100, 0, 1}, {200, 2, 1}};  // none found, the dump runs inside it, another process
    for (const Case& c : cases) {
        inventory.mainProgram = c.mainProgram;
        WindowsDriverInfo d(inventory, {});
        d.CollectInformation();
        EXPECT_EQ(d.CountItems(kSourceLocalModules), c.local) << c.mainProgram;
        EXPECT_EQ(d.CountItems(kSourceIvraAppModules), c.app) << c.mainProgram;
    }
    WindowsDriverInfo d(inventory, {});
    d.CollectLoadedModules(0);
    ASSERT_EQ(d.Items().size(), 2u);
    EXPECT_EQ(d.Items()[1].name, L"libivra.so");
    EXPECT_EQ(*d.Items()[1].Entry(L"Module_Enumeraton_Index"), L"2") << "an unreadable module leaves a gap";
}

TEST(DriverDump, ServicesDevicesAndTheirCorrelation) {
    MadeInventory inventory;
    ServiceRecord sl{"IvraDisplaySL", "Ivra Display session launcher", {0x10, 4, 1, 0, 0, 0, 0, 4242, 0}};
    ServiceRecord odd{"odd", "interactive", {0x110, 9, 0, 0, 0, 0, 0, 0, 0}};
    inventory.services = {sl, odd};
    inventory.processes = {{4242, true, "/opt/ivra/IvraDisplaySL", "IvraDisplaySL --token=abc"}, {7, false, "", ""}};
    inventory.drivers = {{"snd_hda", "/lib/modules/x/snd-hda.ko"}};
    inventory.registered = {{"ivrabus.inf_amd64_1", ""}};
    MadeTree tree;
    DeviceTreeNode served = Node("ROOT\\IVRABUS\\0000", GUID_DEVCLASS_SYSTEM, "ivrabus");
    AddText(served, DEVPKEY_Device_Service, "IvraDisplaySL");
    served.properties.push_back({DEVPKEY_Device_DevNodeStatus, kDevPropTypeUInt32, UInt32Value(0x0A), true});
    DeviceTreeNode orphan = Node("USB\\VID_05AC&PID_12AB\\1", GUID_DEVCLASS_OTHERDEVICES, "iPad", "", false);
    AddText(orphan, DEVPKEY_Device_Service, "usbmux-missing");
    DeviceTreeNode crowded = Node("X\\MANY", GUID_DEVCLASS_SYSTEM, "many");
    crowded.properties.resize(1001, crowded.properties.front());
    tree.nodes = {served, orphan, crowded};
    DeviceInterfaceInstance itf;
    itf.properties.push_back({DEVPKEY_Device_InstanceId, kDevPropTypeString, Utf16Value("ROOT\\IVRABUS\\0000"), true});
    tree.interfaces = {itf, itf};
    tree.classes = {DeviceSetupClass{GUID_DEVCLASS_DISPLAY, "Display", "Display adapters", true, {}},
                    DeviceSetupClass{GUID_DEVCLASS_SYSTEM, "", "", false, {}}};

    WindowsDriverInfo d(inventory, {&tree});
    int calls = 0;
    d.m_progressCallback = [&] { ++calls; };
    d.CollectInformation();
    EXPECT_GE(calls, 9);
    EXPECT_EQ(d.FailedSteps(), 1u) << "this inventory has no modules of its own";

    const DriverInfoItem* s = Named(d, L"IvraDisplaySL", kSourceServiceEnum);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s->Entry(L"Service_Type"), L"win32_own_process");
    EXPECT_EQ(*s->Entry(L"current_state"), L"running") << "entry names compare without case";
    EXPECT_EQ(*s->Entry(L"Process_Image_File"), L"/opt/ivra/IvraDisplaySL");
    EXPECT_EQ(*s->Entry(L"Command_Line"), L"IvraDisplaySL --token=abc");
    const DriverInfoItem* o = Named(d, L"odd", kSourceServiceEnum);
    EXPECT_EQ(*o->Entry(L"Service_Type"), L"unknown_service_type");
    EXPECT_EQ(*o->Entry(L"Current_State"), L"unknown_state");
    EXPECT_NE(Named(d, L"Unnamed_Process_7", kSourceProcessEnum), nullptr);

    const DriverInfoItem* bus = Named(d, L"ROOT\\IVRABUS\\0000", kSourcePnpDevices);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(*bus->Entry(L"Corresponding_Service_Exists"), L"true");
    EXPECT_EQ(*bus->Entry(L"Corresponding_Service_State"), L"running");
    EXPECT_EQ(*bus->Entry(L"DevNodeStatus"), L"0000000A ");
    EXPECT_FALSE(bus->Entry(L"WARNING_Has_No_DEVPKEY_Device_Class"));
    const DriverInfoItem* ipad = Named(d, L"USB\\VID_05AC&PID_12AB\\1", kSourcePnpDevices);
    EXPECT_FALSE(ipad->Entry(L"Corresponding_Service_Exists")) << "its service is not listed";
    EXPECT_EQ(*ipad->Entry(L"DevNodeStatus"), L"UNDEFINED");
    EXPECT_EQ(*ipad->Entry(L"WARNING_Has_No_DEVPKEY_Device_Class"), L"true");
    EXPECT_EQ(*ipad->Entry(L"Is_In_Other_Devices_Class"), L"true");
    const DriverInfoItem* many = Named(d, L"X\\MANY", kSourcePnpDevices);
    EXPECT_FALSE(many->Entry(L"Property_Key_0")) << "more than 1,000 keys: no property lines";
    EXPECT_EQ(*many->Entry(L"DevNodeStatus"), L"UNDEFINED");
    EXPECT_EQ(d.CountItems(kSourceIvraBusInterface), 2u);
    EXPECT_EQ(*Named(d, L"4D36E97D-E325-11CE-BFC1-08002BE10318", kSourcePnpClasses)->Entry(L"SetupDiGetClassPropertyKeys_Failed"),
              L"true");

    const std::wstring report = d.FormatReport();
    EXPECT_EQ(report.rfind(L"Drivers/Services/Modules Data Dump\n", 0), 0u);
    EXPECT_EQ(report.substr(report.size() - 11), L"\n***end***\n");
    EXPECT_NE(report.find(L"Number of items matching 'Ivra':  "), std::wstring::npos);
    EXPECT_NE(report.find(L"      Corresponding service \"IvraDisplaySL\" current state:  running\n"), std::wstring::npos);
    EXPECT_NE(report.find(L"No matching items for 'Bonjour'\n"), std::wstring::npos);
    EXPECT_NE(report.find(L"  Appeared in Ivra bus interface:  2\n"), std::wstring::npos);
    const std::string narrow = ReportUtf8(report);
    const std::regex listItem("\nList item ");
    EXPECT_EQ(static_cast<size_t>(std::distance(std::sregex_iterator(narrow.begin(), narrow.end(), listItem), std::sregex_iterator())),
              d.Items().size());
}

TEST(DriverDump, SearchRules) {
    MadeInventory inventory;
    WindowsDriverInfo d(inventory, {});
    auto item = [](uint32_t source, const wchar_t* name, const wchar_t* entry, const wchar_t* value) {
        DriverInfoItem i;
        i.sources = source;
        i.name = name;
        i.entries.AddEntry(entry, value);
        return i;
    };
    d.AddItem(item(kSourceProcessEnum, L"a", L"Process_Image_File", L"C:\\Program Files\\Apple\\x.exe"));
    d.AddItem(item(kSourceProcessEnum, L"b", L"Process_Image_File", L"/opt/apple/bin/helper"));
    d.AddItem(item(kSourceServiceEnum, L"c", L"Command_Line", L"\"C:\\x\\svc.exe\" --apple"));
    d.AddItem(item(kSourcePnpDevices, L"USB\\IVRADISPLAY\\1", L"e", L"v"));
    d.AddItem(item(kSourceServiceEnum, L"Avahi-Daemon.service", L"e", L"v"));
    EXPECT_EQ(d.FindItems(L"Apple", 0, true, false, false), std::vector<size_t>{2}) << "paths count by their file name";
    EXPECT_EQ(d.FindItems(L"Apple", 0, false, false, false), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(d.FindItems(L"Ivra", 0, true, false, false), std::vector<size_t>{3}) << "letters fold";
    EXPECT_EQ(d.FindItems(L"avahi", kSourceServiceEnum, true, false, false), std::vector<size_t>{4});
    EXPECT_EQ(d.FindItems(L"avahi-daemon.service", 0, true, true, false), std::vector<size_t>{});
    EXPECT_EQ(d.FindItems(L"avahi-daemon.service", 0, true, true, true), std::vector<size_t>{4});
    EXPECT_EQ(d.FindItems(L"c", kSourceServiceEnum | kSourceProcessEnum, true, true, false), std::vector<size_t>{});
    EXPECT_EQ(*FileNamePart(L"/a/b"), L"b");
    EXPECT_FALSE(FileNamePart(L"plain"));
    EXPECT_EQ(*FindNoCase(L"xxIVRAdisplay", L"ivra", 0), 2u);
    EXPECT_FALSE(FindNoCase(L"xxIVRAdisplay", L"ivra", 1));
}

TEST(DriverDump, ThisMachine) {
    InventoryOptions o;
    o.querySystemBus = true;
    auto inventory = MakeLinuxInventory(o);
    auto programTree = MakeProgramDeviceTree();
    auto systemTree = MakeSystemDeviceTree("/", true);
    WindowsDriverInfo d(*inventory, {programTree.get(), systemTree.get()});
    d.CollectInformation();
    EXPECT_GT(d.CountItems(kSourceProcessEnum), 0u);
    EXPECT_GT(d.CountItems(kSourceLocalModules), 0u);
    EXPECT_GT(d.CountItems(kSourcePnpClasses), 0u);
    // This test program's own process is listed with its image and, being the program's, its command line.
    // Other programs' command lines may carry their secrets: only the program's own are kept.
    bool self = false;
    for (const DriverInfoItem& i : d.Items()) {
        if (!(i.sources & kSourceProcessEnum)) continue;
        const bool own = IsOwnProgram(Platform::text::ToUtf8Lenient(i.name));
        EXPECT_EQ(i.Entry(L"Command_Line").has_value() && !own, false) << Platform::text::ToUtf8Lenient(i.name);
        if (*i.Entry(L"Process_Id") == std::to_wstring(getpid())) self = own && i.Entry(L"Command_Line").has_value();
    }
    EXPECT_TRUE(self);
    const std::wstring report = d.FormatReport();
    EXPECT_NE(report.find(L"Total items:  " + std::to_wstring(d.Items().size()) + L"\n"), std::wstring::npos);
}

}  // namespace
