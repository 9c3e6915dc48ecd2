// The driver installer as a program: its switches and results, the LowerFilters value byte for byte,
// the filter's service and driver file, device restarts, the removal of older filters and of files in
// use, the driver files it refuses, the WinUSB job on a test bus, and an installed filter that a driver
// host then puts on a phone's stack.
#include "IvraUSBDriverLoader/IvraUSBDriverLoader.h"
#include "IvraWPDFilter/tests/sim_usb_bus.h"
#include "Platform/devices/devices.h"
#include "Platform/devices/tests/devhost_runner.h"
#include "Platform/process/process.h"
#include "Platform/registry/registry.h"
#include "Platform/services/services.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace dev = Platform::devices;
namespace reg = Platform::registry;
namespace svc = Platform::services;

namespace {

constexpr const char* kWpdClass = "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";
constexpr const wchar_t* kClassKey = L"SYSTEM\\CurrentControlSet\\Control\\Class\\{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";

struct Outcome {
    int code = -1;
    std::string out, err;
};

using program_test::ReadFile;
using program_test::WaitUntil;

class DriverInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.Path().empty());
        m_dir = m_folder.Path();
        // The installer in a folder of its own, with the filter and a second build of it beside it.
        m_installerFolder = m_dir + "/inst";
        fs::create_directories(m_installerFolder + "/drivers");
        m_installer = m_installerFolder + "/ivra-driver-installer";
        fs::copy_file(IVRA_DRIVER_INSTALLER_PATH, m_installer);
        m_filter = m_installerFolder + "/drivers/IvraWPDFilter.so";
        fs::copy_file(IVRA_WPDFILTER_PATH, m_filter);
        m_newerFilter = m_installerFolder + "/drivers/IvraWPDFilter-newer.so";
        fs::copy_file(IVRA_TEST_WPDFILTER_PATH, m_newerFilter);
        m_drivers = m_dir + "/root/Windows/System32/drivers";
    }
    void TearDown() override {
        m_host.Stop();
    }

    Outcome Installer(std::vector<std::string> args) {
        const std::string out = m_dir + "/out.txt", err = m_dir + "/err.txt";
        args.insert(args.begin(), "ivra-driver-installer");
        Outcome r;
        r.code = program_test::RunProgram(m_installer, args, {}, out, err);
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    void SetLowerFilters(const std::vector<uint8_t>& data, uint32_t type = reg::kTypeMultiString) {
        ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, kClassKey), reg::kSuccess);
        reg::Key key;
        ASSERT_EQ(key.Open(reg::Root::LocalMachine, kClassKey, reg::Access::Write), reg::kSuccess);
        ASSERT_EQ(key.Set(L"LowerFilters", type, data.data(), data.size()), reg::kSuccess);
    }
    std::optional<std::vector<uint8_t>> LowerFilters() {
        reg::Key key;
        if (key.Open(reg::Root::LocalMachine, kClassKey, reg::Access::Read) != reg::kSuccess) return std::nullopt;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        if (key.Query(L"LowerFilters", &type, &data) != reg::kSuccess) return std::nullopt;
        EXPECT_EQ(type, reg::kTypeMultiString);
        return data;
    }
    static std::vector<uint8_t> Multi(std::vector<std::wstring> strings) { return reg::MultiStringToData(strings); }

    void AddKernelService(const std::string& name, const std::string& binary) {
        auto manager = svc::Manager::Open(svc::kManagerAllAccess);
        ASSERT_NE(manager, nullptr);
        svc::ServiceConfig c;
        c.name = name;
        c.type = svc::kServiceKernelDriver;
        c.binaryPath = binary;
        ASSERT_NE(manager->CreateService(c, svc::kServiceAllAccess), nullptr);
    }
    std::optional<svc::ServiceConfig> Service(const std::string& name) {
        auto manager = svc::Manager::Open(svc::kManagerConnect);
        auto s = manager ? manager->OpenService(name, svc::kServiceQueryConfig) : nullptr;
        svc::ServiceConfig c;
        if (!s || !s->QueryConfig(&c)) return std::nullopt;
        return c;
    }
    void AddWpdDevice(const std::string& id, const std::string& description) {
        dev::DeviceNode n;
        n.instanceId = id;
        n.description = description;
        n.classGuid = kWpdClass;
        ASSERT_TRUE(dev::AddDeviceNode(n));
    }
    uint32_t Restarts(const std::string& id) { return dev::FindDeviceNode(id)->restarts; }

    program_test::PrivateRoots m_folder{"ivra-drvi"};
    std::string m_dir, m_installerFolder, m_installer, m_filter, m_newerFilter, m_drivers;
    devhost_test::DevHostRunner m_host;
};

// A file mapped into this process for as long as the object lives.
class Mapping {
public:
    explicit Mapping(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        m_size = static_cast<size_t>(lseek(fd, 0, SEEK_END));
        m_address = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
    }
    ~Mapping() {
        if (Ok()) munmap(m_address, m_size);
    }
    bool Ok() const { return m_address != MAP_FAILED && m_size > 0; }

private:
    void* m_address = MAP_FAILED;
    size_t m_size = 0;
};

}  // namespace

TEST_F(DriverInstaller, SwitchesWithoutWhatTheyNeedFail) {
    Outcome r = Installer({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Invalid number of arguments.\n");
    r = Installer({"--install-wpdfilter"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Please specify driver file path for --install-wpdfilter.");
    EXPECT_FALSE(LowerFilters().has_value());
}

TEST_F(DriverInstaller, FirstInstallAddsTheFilterItsServiceAndFileAndRestartsTheDevices) {
    AddWpdDevice("USB\\VID_18D1&PID_4EE1\\A", "Pixel");
    AddWpdDevice("USB\\VID_04E8&PID_6860\\B", "Galaxy");
    // Options are matched without case.
    const Outcome r = Installer({"--INSTALL-WPDFILTER", m_filter, "ignored"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "[info] Installing filter IvraWPDFilter\n"
              "[info] Adding IvraWPDFilter to filter registry\n"
              "[info] Installing driver binary IvraWPDFilter.so\n"
              "[info] Installing driver service IvraWPDFilter\n"
              "[info] Restarting devices\n"
              "[info] Restarting WPD device Galaxy\n"
              "[info] Restarting WPD device Pixel\n"
              "[info] Filter installation complete.\n");
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::vector<uint8_t> expected = {'I', 0, 'v', 0, 'r', 0, 'a', 0, 'W', 0, 'P', 0, 'D', 0, 'F', 0,
                                           'i', 0, 'l', 0, 't', 0, 'e', 0, 'r', 0, 0,   0, 0,   0};
    EXPECT_EQ(LowerFilters(), expected);
    auto service = Service("IvraWPDFilter");
    ASSERT_TRUE(service);
    EXPECT_EQ(service->type, svc::kServiceKernelDriver);
    EXPECT_EQ(service->startType, svc::kDemandStart);
    EXPECT_EQ(service->errorControl, 1u);
    EXPECT_EQ(service->displayName, "IvraWPDFilter");
    EXPECT_EQ(service->binaryPath, m_drivers + "/IvraWPDFilter.so");
    EXPECT_EQ(ReadFile(service->binaryPath), ReadFile(m_filter));
    EXPECT_EQ(Restarts("USB\\VID_18D1&PID_4EE1\\A"), 1u);
    EXPECT_EQ(Restarts("USB\\VID_04E8&PID_6860\\B"), 1u);
}

TEST_F(DriverInstaller, ReinstallKeepsTheListAndRestartsNothingAndUpdatesAChangedFile) {
    AddWpdDevice("USB\\VID_18D1&PID_4EE1\\A", "Pixel");
    SetLowerFilters(Multi({L"OtherFilter", L"IvraWPDFilter"}));
    ASSERT_EQ(Installer({"--install-wpdfilter", m_filter}).code, 0);
    ASSERT_EQ(Restarts("USB\\VID_18D1&PID_4EE1\\A"), 1u);  // the service was new

    Outcome r = Installer({"--install-wpdfilter", m_filter});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "[info] Installing filter IvraWPDFilter\n"
              "[info] Filter already present in registry\n"
              "[info] Filter service already present\n"
              "[info] Installing driver binary IvraWPDFilter.so\n"
              "[warn] Driver file " + m_drivers + "/IvraWPDFilter.so already exists.\n"
              "[info] Filter installation complete.\n");
    EXPECT_EQ(LowerFilters(), Multi({L"OtherFilter", L"IvraWPDFilter"}));
    EXPECT_EQ(Restarts("USB\\VID_18D1&PID_4EE1\\A"), 1u);

    // A changed driver file is an update: it takes the installed file's place.
    r = Installer({"--install-wpdfilter", m_newerFilter});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("[info] Replacing driver file " + m_drivers + "/IvraWPDFilter.so\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(m_drivers + "/IvraWPDFilter.so"), ReadFile(m_newerFilter));
    EXPECT_EQ(Service("IvraWPDFilter")->binaryPath, m_drivers + "/IvraWPDFilter.so");
}

TEST_F(DriverInstaller, RemovalDropsOurFiltersAndOlderServicesButKeepsTheFiltersOwnService) {
    AddWpdDevice("USB\\VID_18D1&PID_4EE1\\A", "Pixel");
    ASSERT_EQ(Installer({"--install-wpdfilter", m_filter}).code, 0);
    SetLowerFilters(Multi({L"IvraWPDFilter", L"OtherFilter", L"IvraWPDFilterOld"}));
    fs::copy_file(m_filter, m_drivers + "/IvraWPDFilterOld.so");
    AddKernelService("IvraWPDFilterOld", m_drivers + "/IvraWPDFilterOld.so");
    AddKernelService("OtherFilter", m_drivers + "/OtherFilter.so");
    const uint32_t before = Restarts("USB\\VID_18D1&PID_4EE1\\A");

    const Outcome r = Installer({"--uninstall-wpdfilter"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "[info] Removing filter IvraWPDFilter\n"
              "[info] Removing IvraWPDFilter from filter registry\n"
              "[info] Removing IvraWPDFilterOld from filter registry\n"
              "[info] Restarting devices\n"
              "[info] Restarting WPD device Pixel\n"
              "[info] Removing service IvraWPDFilterOld\n"
              "[info] Filter installation complete.\n");
    EXPECT_EQ(LowerFilters(), Multi({L"OtherFilter"}));
    EXPECT_EQ(Restarts("USB\\VID_18D1&PID_4EE1\\A"), before + 1);
    EXPECT_FALSE(Service("IvraWPDFilterOld"));
    EXPECT_FALSE(fs::exists(m_drivers + "/IvraWPDFilterOld.so"));
    EXPECT_TRUE(Service("IvraWPDFilter"));
    EXPECT_TRUE(fs::exists(m_drivers + "/IvraWPDFilter.so"));
    EXPECT_TRUE(Service("OtherFilter"));

    // Removal without the value writes an empty list (one zero unit) and restarts nothing.
    reg::Key key;
    ASSERT_EQ(key.Open(reg::Root::LocalMachine, kClassKey, reg::Access::Write), reg::kSuccess);
    ASSERT_EQ(key.Delete(L"LowerFilters"), reg::kSuccess);
    const uint32_t now = Restarts("USB\\VID_18D1&PID_4EE1\\A");
    const Outcome again = Installer({"--uninstall-wpdfilter"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(LowerFilters(), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(Restarts("USB\\VID_18D1&PID_4EE1\\A"), now);
}

TEST_F(DriverInstaller, AFileInUseIsMovedAsideAndMarkedForDeletion) {
    fs::create_directories(m_drivers);
    const std::string old = m_drivers + "/IvraWPDFilterOld.so";
    fs::copy_file(m_filter, old);
    AddKernelService("IvraWPDFilterOld", old);
    // Mapped, as a driver host that loaded it has it.
    Mapping loaded(old);
    ASSERT_TRUE(loaded.Ok());
    std::ofstream(old + ".0") << "taken";

    Outcome r = Installer({"--uninstall-wpdfilter"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("[warn] DeleteFile failed with 0x20, trying to move & mark for deletion\n"), std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(old + ".1"));
    EXPECT_EQ(ReadFile(old + ".0"), "taken");
    reg::Key key;
    ASSERT_EQ(key.Open(reg::Root::LocalMachine, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", reg::Access::Read),
              reg::kSuccess);
    uint32_t type = 0;
    std::vector<uint8_t> pending;
    ASSERT_EQ(key.Query(L"PendingFileRenameOperations", &type, &pending), reg::kSuccess);
    // The source, an empty target (delete), and the closing zero.
    std::vector<uint8_t> expected = reg::MultiStringToData({L"\\??\\" + std::wstring(old.begin(), old.end()) + L".1"});
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(pending, expected);

    // With all ten names taken the removal fails, and says so on the error stream.
    fs::copy_file(m_filter, old);
    Mapping again(old);
    ASSERT_TRUE(again.Ok());
    AddKernelService("IvraWPDFilterOld", old);
    for (int n = 0; n <= 9; ++n) std::ofstream(old + "." + std::to_string(n)) << "taken";
    r = Installer({"--uninstall-wpdfilter"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("8000FFFF"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(old));
    EXPECT_EQ(r.out.find("Filter installation complete"), std::string::npos);
}

TEST_F(DriverInstaller, AListTooLongAfterTheChangeFailsAndStaysAsItWas) {
    // 2040 characters with their zeros already; adding the filter needs 14 more.
    std::vector<std::wstring> filters;
    for (int i = 0; i < 20; ++i) filters.push_back(std::wstring(101, L'a' + i));
    const std::vector<uint8_t> data = Multi(filters);
    SetLowerFilters(data);
    const Outcome r = Installer({"--install-wpdfilter", m_filter});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("8000FFFF"), std::string::npos) << r.err;
    EXPECT_EQ(LowerFilters(), data);
    EXPECT_FALSE(Service("IvraWPDFilter"));

    // A value that is no list at all fails the same way.
    SetLowerFilters({'a', 0, 0}, reg::kTypeMultiString);
    EXPECT_EQ(Installer({"--install-wpdfilter", m_filter}).code, 1);
    SetLowerFilters(Multi({L"IvraWPDFilter"}), reg::kTypeString);
    EXPECT_EQ(Installer({"--install-wpdfilter", m_filter}).code, 1);
}

TEST_F(DriverInstaller, DriverFilesFromElsewhereOrOpenToOthersAreRefused) {
    const std::string outside = m_dir + "/IvraWPDFilter.so";
    fs::copy_file(m_filter, outside);
    const std::string open = m_installerFolder + "/drivers/open.so";
    fs::copy_file(m_filter, open);
    chmod(open.c_str(), 0666);
    const std::string link = m_installerFolder + "/drivers/link.so";
    fs::create_symlink(outside, link);
    for (const std::string& path : {outside, open, link, m_installerFolder + "/drivers/missing.so"}) {
        const Outcome r = Installer({"--install-wpdfilter", path});
        EXPECT_EQ(r.code, 1) << path;
        EXPECT_FALSE(r.err.empty()) << path;
        // Nothing was changed.
        EXPECT_FALSE(LowerFilters().has_value()) << path;
        EXPECT_FALSE(Service("IvraWPDFilter")) << path;
        EXPECT_FALSE(fs::exists(m_drivers + "/IvraWPDFilter.so")) << path;
    }
}

TEST_F(DriverInstaller, AnInstalledFilterJoinsThePhonesStackAndARemovalTakesItOff) {
    const std::string bus = m_dir + "/bus";
    fs::create_directories(bus);
    wpdfilter_test::PlugSimDevice(bus, "P1", 3, "protocol=0\n");
    ASSERT_TRUE(m_host.Start(IVRA_DEVHOST_PATH, IVRA_TEST_WPDFILTER_PATH, "ROOT\\LEGACY_IVRAWPDFILTER\\0000",
                             {"--param", "usb-sim=" + bus, "--param", "device-poll-ms=20"}));
    const std::string control = dev::DosDevicePath("\\\\.\\IvraDisplayWpdFilter");
    auto controlOpens = [&] { return dev::DeviceHandle::Open(control, dev::kGenericRead | dev::kGenericWrite) != nullptr; };
    ASSERT_TRUE(WaitUntil([] { return dev::ListClassDevices(kWpdClass).size() == 1; }));
    EXPECT_FALSE(controlOpens());

    Outcome r = Installer({"--install-wpdfilter", m_filter});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("[info] Restarting WPD device Phone P1\n"), std::string::npos) << r.out;
    ASSERT_TRUE(WaitUntil(controlOpens));

    r = Installer({"--uninstall-wpdfilter"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(WaitUntil([&] { return !controlOpens(); }));
}

namespace {

// A bus with one Android phone for the WinUSB job, run in this process.
class OnePhone final : public Platform::usb::Backend {
public:
    bool list(std::vector<Platform::usb::DeviceInfo>& devices) override {
        Platform::usb::DeviceInfo phone;
        phone.vendorId = 0x18D1;
        phone.productId = 0x4EE1;
        phone.bus = 1;
        phone.address = 7;
        phone.serial = "0A1B2C";
        phone.product = "  Pixel 7  ";
        Platform::usb::DeviceInfo hub;
        hub.vendorId = 0x1D6B;
        hub.productId = 0x0002;
        hub.deviceClass = 9;
        devices = {hub, phone};
        return present;
    }
    std::unique_ptr<Platform::usb::DeviceHandle> open(const Platform::usb::DeviceInfo&, int* error) override {
        if (error) *error = Platform::usb::kErrorNotSupported;
        return nullptr;
    }
    bool present = true;
};

}  // namespace

TEST_F(DriverInstaller, WinUsbJobInstallsForTheListedDeviceOnly) {
    OnePhone bus;
    std::ostringstream out, err;
    using IvraUSBDriverLoader::DriverLoaderMain;
    // Compared byte for byte, with case.
    EXPECT_EQ(DriverLoaderMain({"x", "USB\\VID_18D1&PID_4EE1\\0a1b2c"}, out, err, &bus), 1);
    EXPECT_EQ(out.str(), "Did not find device.\n");
    EXPECT_FALSE(dev::FindDeviceNode("USB\\VID_18D1&PID_4EE1\\0A1B2C"));

    out.str("");
    EXPECT_EQ(DriverLoaderMain({"x", "USB\\VID_18D1&PID_4EE1\\0A1B2C"}, out, err, &bus), 0) << err.str();
    EXPECT_EQ(out.str(), "Found device, installing driver...\n");
    auto node = dev::FindDeviceNode("USB\\VID_18D1&PID_4EE1\\0A1B2C");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->driver, "WinUSB");
    EXPECT_EQ(node->description, "Pixel 7");
    std::vector<dev::DeviceInterface> phones;
    ASSERT_TRUE(dev::ListInterfaces("{D3CAF2F3-1735-49D4-ADD0-42894599BE34}", true, &phones));
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].instanceId, "USB\\VID_18D1&PID_4EE1\\0A1B2C");

    // A bus that cannot be listed.
    bus.present = false;
    out.str("");
    EXPECT_EQ(DriverLoaderMain({"x", "USB\\VID_18D1&PID_4EE1\\0A1B2C"}, out, err, &bus), 1);
    EXPECT_EQ(out.str(), "wdi_create_list returned -1.\n");
}

TEST_F(DriverInstaller, WinUsbJobOnTheMachinesOwnBusFindsNoSuchDevice) {
    const Outcome r = Installer({"USB\\VID_0000&PID_0000\\NOSUCHDEVICE"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out == "Did not find device.\n" || r.out.rfind("wdi_create_list returned ", 0) == 0) << r.out;
}
