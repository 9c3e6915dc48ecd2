#include "IvraUSBDriverLoader/IvraUSBDriverLoader.h"

#include "IvraUSBDriverLoader/IvraWPDFilterInstall.h"
#include "Platform/paths/paths.h"
#include "Platform/usb/wdi.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <strings.h>

namespace IvraUSBDriverLoader {

namespace {

constexpr const char* kWpdClassGuid = "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";
constexpr size_t kDeviceIdBufferBytes = 4096;

void Line(std::ostream& out, const char* format, int value) {
    char text[128];
    snprintf(text, sizeof text, format, value);
    out << text;
    out.flush();
}

// A folder for the driver package that nobody but this user (and root) can change while it is staged.
class StagingFolder {
public:
    StagingFolder() {
        std::string pattern = Platform::paths::TempFolder() + "ivra-driver-XXXXXX";
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~StagingFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

int InstallWinUsb(const std::string& argument, std::ostream& out, Platform::usb::Backend* bus) {
    namespace wdi = Platform::usb::wdi;
    // The id as 8-bit text of at most 4095 bytes, compared byte for byte.
    const std::string deviceId = argument.substr(0, kDeviceIdBufferBytes - 1);
    wdi::wdi_options_create_list listOptions;
    listOptions.list_all = true;
    listOptions.list_hubs = false;
    listOptions.trim_whitespaces = true;
    std::vector<wdi::wdi_device_info> devices;
    int r = wdi::wdi_create_list(&devices, listOptions, bus);
    if (r != wdi::WDI_SUCCESS) {
        Line(out, "wdi_create_list returned %d.\n", r);
        return 1;
    }
    const wdi::wdi_device_info* found = nullptr;
    for (const auto& d : devices) {
        if (d.device_id == deviceId) {
            found = &d;
            break;
        }
    }
    if (!found) {
        out << "Did not find device.\n";
        return 1;
    }
    out << "Found device, installing driver...\n";
    out.flush();
    StagingFolder staging;
    wdi::wdi_options_prepare_driver prepare;
    prepare.driver_type = wdi::WDI_WINUSB;
    prepare.device_guid = kAndroidWinUsbInterface;
    r = staging.Path().empty() ? wdi::WDI_ERROR_RESOURCE
                               : wdi::wdi_prepare_driver(*found, staging.Path(), kAndroidInfName, prepare);
    if (r != wdi::WDI_SUCCESS) {
        Line(out, "wdi_prepare_driver returned %d.\n", r);
        return 1;
    }
    r = wdi::wdi_install_driver(*found, staging.Path(), kAndroidInfName, bus);
    if (r != wdi::WDI_SUCCESS) {
        Line(out, "wdi_install_driver returned %d.\n", r);
        return 1;
    }
    return 0;
}

}  // namespace

int DriverLoaderMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     Platform::usb::Backend* bus) {
    const std::string systemFolder = getKnownFolderPath(Platform::paths::ProgramData() + "/Windows/System32");
    if (args.size() < 2) {
        out << "Invalid number of arguments.\n";
        return 1;
    }
    const std::string& option = args[1];
    FilterInstallContext context{out, err, systemFolder, Platform::paths::ExecutableFolder()};
    try {
        if (strcasecmp(option.c_str(), "--uninstall-wpdfilter") == 0) {
            configureWpdFilter(context, kWpdClassGuid, kFilterName, kFilterName, kFilterName, std::string(), false);
            return 0;
        }
        if (strcasecmp(option.c_str(), "--install-wpdfilter") == 0) {
            if (args.size() < 3) {
                out << "Please specify driver file path for --install-wpdfilter.";
                return 1;
            }
            configureWpdFilter(context, kWpdClassGuid, kFilterName, kFilterName, kFilterName, args[2], true);
            return 0;
        }
    } catch (const ResultException& e) {
        wilFailureCallback(e.Info(), err);
        return 1;
    } catch (const std::exception& e) {
        wilFailureCallback(FailureInfo{E_UNEXPECTED, "IvraUSBDriverLoader.cpp", __LINE__, e.what()}, err);
        return 1;
    }
    return InstallWinUsb(option, out, bus);
}

}  // namespace IvraUSBDriverLoader
