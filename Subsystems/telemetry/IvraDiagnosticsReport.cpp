#include "Subsystems/telemetry/IvraDiagnosticsReport.h"

#include "Platform/display/display.h"
#include "Platform/paths/paths.h"
#include "Platform/process/capture.h"
#include "Platform/sysinfo/sysinfo.h"
#include "Platform/text/utf.h"
#include "Subsystems/telemetry/IvraDriverHealth.h"
#include "Subsystems/telemetry/WindowsDriverInfo.h"
#include "Subsystems/utility/Ivra_Version.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Ivra::Diagnostics {

namespace {

std::wstring E(const std::string& s) { return EscapePeerText(s); }

std::string Under(const DiagnosticsOptions& o, const std::string& path) {
    return o.root.empty() || o.root == "/" ? path : o.root + path;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a tool of the system folders; its output indented, or the line that says why there is none.
std::wstring Tool(const DiagnosticsOptions& o, const std::string& name, const std::vector<std::string>& args,
                  std::string* output = nullptr) {
    const std::string path = Platform::process::FindProgramIn(name, o.toolFolders);
    if (path.empty()) return L"  " + E(name) + L" is not installed: this part is not included.\n";
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    const Platform::process::CapturedRun run = Platform::process::RunCaptured(path, argv, o.toolTimeoutMs, 1u << 20);
    if (!run.started) return FormatWideText(L"  Couldn't start %s (error %d).\n", name.c_str(), run.startError);
    if (output) *output = run.output;
    std::wstring out = FormatWideText(L"  %s exit code:  %d\n", name.c_str(), run.exitCode);
    if (run.timedOut) out += FormatWideText(L"  %s did not end within %u ms and was stopped.\n", name.c_str(), o.toolTimeoutMs);
    if (run.truncated) out += L"  (its output was cut at 1 MiB)\n";
    if (!run.output.empty()) out += IndentLines(4, L"\n" + E(run.output)) + L"\n";
    return out;
}

std::wstring Megabytes(uint64_t bytes) { return FormatWideText(L"%llu MB", static_cast<unsigned long long>(bytes >> 20)); }

// The shared objects this process has mapped, in the order first met.
std::vector<std::string> MappedLibraries(const DiagnosticsOptions& o) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::istringstream in(Platform::sysinfo::ReadTextFile(Under(o, "/proc/self/maps"), 16u << 20));
    std::string line;
    while (std::getline(in, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") == std::string::npos || path.find(" (deleted)") != std::string::npos) continue;
        if (seen.insert(path).second) out.push_back(path);
    }
    return out;
}

std::wstring Packages(const DiagnosticsOptions& o) {
    std::wstring out = L"Packages of the program's libraries:\n";
    const std::vector<std::string> libraries = MappedLibraries(o);
    if (libraries.empty()) return out + L"  No mapped libraries were found.\n";
    // The package database may know a library by its /lib form on a merged-/usr system.
    std::vector<std::string> query{"-S"};
    for (const std::string& lib : libraries) {
        query.push_back(lib);
        if (lib.rfind("/usr/lib/", 0) == 0) query.push_back(lib.substr(4));
    }
    std::string owners;
    const std::wstring run = Tool(o, "dpkg-query", query, &owners);
    if (owners.empty()) return out + run;
    // "package[:arch]: /path" lines.
    std::vector<std::pair<std::string, std::string>> owned;
    std::set<std::string> packages;
    std::istringstream in(owners);
    std::string line;
    while (std::getline(in, line)) {
        const size_t sep = line.find(": /");
        if (sep == std::string::npos) continue;
        const std::string package = line.substr(0, sep);
        if (package.find(',') != std::string::npos || package.find(' ') != std::string::npos) continue;
        owned.emplace_back(package, line.substr(sep + 2));
        packages.insert(package);
    }
    std::vector<std::string> versionQuery{"-W", "-f=${binary:Package} ${Version}\\n"};
    versionQuery.insert(versionQuery.end(), packages.begin(), packages.end());
    std::string versions;
    Tool(o, "dpkg-query", versionQuery, &versions);
    std::istringstream vin(versions);
    std::vector<std::pair<std::string, std::string>> known;
    while (std::getline(vin, line)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) known.emplace_back(line.substr(0, sp), line.substr(sp + 1));
    }
    auto version = [&](const std::string& package) {
        for (const auto& [p, v] : known)
            if (p == package || p.substr(0, p.find(':')) == package.substr(0, package.find(':'))) return v;
        return std::string("?");
    };
    std::set<std::string> listed;
    for (const std::string& lib : libraries) {
        std::string package;
        for (const auto& [p, path] : owned)
            if (path == lib || (lib.rfind("/usr/lib/", 0) == 0 && path == lib.substr(4))) package = p;
        if (package.empty()) {
            out += L"  " + E(lib) + L"  (not from a package)\n";
        } else if (listed.insert(package).second) {
            out += L"  " + E(package) + L"  " + E(version(package)) + L"  " + E(lib) + L"\n";
        }
    }
    return out;
}

std::wstring Drm(const DiagnosticsOptions& o) {
    const std::string folder = Under(o, "/sys/class/drm");
    std::wstring out = L"DRM devices (/sys/class/drm):\n";
    const std::vector<std::string> names = Entries(folder);
    if (names.empty()) return out + L"  None: this machine has no kernel graphics devices.\n";
    for (const std::string& name : names) {
        const std::string dev = folder + "/" + name;
        auto read = [&](const char* file) { return E(Platform::sysinfo::ReadTextFile(dev + "/" + file, 4096)); };
        if (name.find('-') == std::string::npos) {
            char link[4096];
            const ssize_t n = readlink((dev + "/device/driver").c_str(), link, sizeof link - 1);
            const std::string driver = n > 0 ? std::string(link, size_t(n)).substr(std::string(link, size_t(n)).rfind('/') + 1) : "";
            out += L"  " + E(name) + L":  driver " + (driver.empty() ? L"(none)" : E(driver)) + L", vendor " +
                   read("device/vendor") + L", device " + read("device/device") + L"\n";
        } else {
            std::wstring modes = read("modes");
            std::replace(modes.begin(), modes.end(), L'\n', L' ');
            out += L"  " + E(name) + L":  " + read("status") + L", " + read("enabled") + (modes.empty() ? L"" : L", modes " + modes) + L"\n";
        }
    }
    return out;
}

std::wstring Displays(const DiagnosticsOptions& o) {
    std::wstring out = L"X displays (RandR):\n";
    const char* display = getenv("DISPLAY");
    if (!o.queryDisplay || !display || !*display) return out + L"  No X display is named (DISPLAY is not set): not probed.\n";
    Platform::display::DeviceRecord device;
    uint32_t i = 0;
    for (; Platform::display::GetDevice(i, device); ++i) {
        Platform::display::Mode mode;
        out += L"  " + device.name + L"  '" + device.description + L"'";
        if (device.stateFlags & Platform::display::kPrimaryDevice) out += L"  primary";
        if (Platform::display::GetCurrentMode(device.name, mode))
            out += FormatWideText(L"  %ux%u at %d,%d, %u Hz, orientation %d", mode.width, mode.height, mode.x, mode.y,
                                  mode.refreshHz, mode.orientation);
        else
            out += L"  not attached to the desktop";
        out += L"\n";
        for (const auto& monitor : device.monitors) out += L"    monitor '" + monitor.description + L"'\n";
    }
    if (i == 0) out += L"  The X display '" + E(display) + L"' could not be reached, or has no monitors.\n";
    return out;
}

std::wstring LocalTime(const char* format) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[64];
    strftime(text, sizeof text, format, &local);
    return Platform::text::FromUtf8Lenient(text);
}

class StepProgress {
public:
    explicit StepProgress(IvraDiagnosticsProgress& p) : m_p(p) {}
    void operator()(const std::wstring& text) { m_p.SetProgressText(text); }

private:
    IvraDiagnosticsProgress& m_p;
};

std::wstring Heading(const wchar_t* title) { return std::wstring(L"\n==== ") + title + L" ====\n"; }

}  // namespace

std::wstring CaptureGraphicsReport(const DiagnosticsOptions& o) {
    std::wstring out = L"\n*** Graphics report begins ***\n\n";
    const char* display = getenv("DISPLAY");
    out += L"OpenGL (glxinfo -B):\n";
    if (!o.queryDisplay || !display || !*display) out += L"  No X display is named (DISPLAY is not set): GLX not probed.\n";
    else out += Tool(o, "glxinfo", {"-B"});
    out += L"EGL (eglinfo -B):\n" + Tool(o, "eglinfo", {"-B"});
    out += Drm(o);
    out += Displays(o);
    out += L"\n\n*** Graphics report ends ***\n";
    return out;
}

std::wstring CaptureSystemInformationReport(const DiagnosticsOptions& o) {
    std::wstring out = L"\n*** System Information report begins ***\n\n";
    const std::string pretty = Platform::sysinfo::OsDisplayName(o.root);
    out += L"Operating system:  " + (pretty.empty() ? std::wstring(L"unknown (no os-release)") : E(pretty)) + L"\n";
    const Platform::sysinfo::KernelInfo k = Platform::sysinfo::Kernel();
    out += L"Kernel:  " + E(k.name) + L" " + E(k.release) + L" " + E(k.version) + L" " + E(k.machine) + L"\n";
    const Platform::sysinfo::MakeAndModel m = Platform::sysinfo::ReadMakeAndModel(o.root);
    out += L"Computer:  " +
           (m.manufacturer.empty() && m.model.empty() ? std::wstring(L"unknown (no DMI)") : E(m.manufacturer) + L" " + E(m.model)) +
           L"\n";
    const Platform::sysinfo::FirmwareInfo f = Platform::sysinfo::ReadFirmwareInfo(o.root);
    if (!f.boardName.empty()) out += L"  Board:  " + E(f.boardMaker) + L" " + E(f.boardName) + L"\n";
    if (!f.biosVersion.empty()) out += L"  BIOS:  " + E(f.biosVendor) + L" " + E(f.biosVersion) + L"\n";
    const Platform::sysinfo::CpuInfo cpu = Platform::sysinfo::Cpu(o.root);
    out += L"Processor:  " + E(cpu.brand) + L" (" + E(cpu.vendor) + L")\n";
    out += FormatWideText(L"  Logical processors:  %u, cores:  %u, hyperthreading:  %ls\n", cpu.logicalProcessors,
                          cpu.physicalCores, cpu.hyperthreading ? L"yes" : L"no");
    const Platform::sysinfo::MemoryInfo mem = Platform::sysinfo::Memory(o.root);
    out += L"Memory:  " + Megabytes(mem.totalBytes) + L" in all, " + Megabytes(mem.availableBytes) + L" available\n";
    out += L"  Swap:  " + Megabytes(mem.swapTotalBytes) + L" in all, " + Megabytes(mem.swapFreeBytes) + L" free\n";
    out += L"Program:  Ivra Display " + GetVersionString() + L"  " + E(Platform::paths::ExecutablePath()) + L"\n";
    out += Packages(o);
    out += L"\n\n*** System Information report ends ***\n";
    return out;
}

std::wstring BuildDiagnosticsReport(const DiagnosticsOptions& o, IvraDiagnosticsProgress& progress) {
    StepProgress step(progress);
    std::wstring report = L"Ivra Display diagnostics report\n";
    report += L"Created:  " + LocalTime("%Y-%m-%d %H:%M:%S %z") + L"\n";

    if (!o.programState.empty()) report += Heading(kHeadingProgram) + o.programState;
    step(L"Collecting system information...");
    report += Heading(kHeadingSystemInformation) + CaptureSystemInformationReport(o);
    step(L"Collecting display and graphics information...");
    report += Heading(kHeadingGraphics) + CaptureGraphicsReport(o);

    step(L"Testing the USB multiplexer connection...");
    DiagnosticEntryList mux;
    RunAppleUsbConnectTest(mux, o.mux);
    report += Heading(kHeadingMuxTest) + FormatWideText(L"Multiplexer address:  %ls\n", E(o.mux.address).c_str()) +
              FormatAppleUsbConnectTestResults(mux);

    step(L"Checking the Ivra drivers...");
    std::unique_ptr<IvraDeviceTree> programTree = MakeProgramDeviceTree();
    report += Heading(kHeadingDriverHealth) + FormatDriverHealthSection(*programTree);

    step(L"Collecting drivers, devices, services and modules...");
    std::unique_ptr<IvraSystemInventory> inventory = MakeLinuxInventory(o.inventory);
    std::unique_ptr<IvraDeviceTree> systemTree = MakeSystemDeviceTree(o.root, o.useUsb);
    WindowsDriverInfo dump(*inventory, {programTree.get(), systemTree.get()});
    size_t calls = 0;
    dump.m_progressCallback = [&] {
        if (++calls % 50 == 0) step(FormatWideText(L"Collecting drivers, devices, services and modules (%zu)...", calls));
    };
    dump.CollectInformation();
    report += Heading(kHeadingDump) + dump.FormatReport();
    step(L"The diagnostics report is complete.");
    return report;
}

bool WriteDiagnosticsReport(const std::string& path, const DiagnosticsOptions& o, IvraDiagnosticsProgress& progress,
                            std::string* error) {
    const std::string text = ReportUtf8(BuildDiagnosticsReport(o, progress));
    const std::string tmp = path + ".part";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) *error = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    const bool ok = done == text.size() && fsync(fd) == 0;
    const int saved = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = "cannot write " + path + ": " + strerror(ok ? errno : saved);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string DefaultDiagnosticsReportPath(const DiagnosticsOptions& o) {
    std::string folder;
    const std::string tool = Platform::process::FindProgramIn("xdg-user-dir", o.toolFolders);
    if (!tool.empty()) {
        const Platform::process::CapturedRun run = Platform::process::RunCaptured(tool, {"xdg-user-dir", "DOCUMENTS"}, 5000, 4096);
        if (run.exitCode == 0) {
            folder = run.output;
            while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
        }
    }
    struct stat st;
    if (folder.empty() || folder[0] != '/' || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const char* home = getenv("HOME");
        folder = home && *home ? home : Platform::paths::TempFolder();
    }
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/Ivra Display diagnostics " + Platform::text::ToUtf8Lenient(LocalTime("%Y-%m-%d %H%M%S")) + ".txt";
}

}  // namespace Ivra::Diagnostics
