#include "Platform/services/services.h"

#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Platform/sync/sync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform::services {

namespace {

void SetError(int* error, int value) {
    if (error) *error = value;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 256) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

bool ValidText(const std::string& text) {
    for (unsigned char c : text)
        if (c == '\n' || c == '\r' || c == 0) return false;
    return true;
}

std::string Key(const std::string& name) {
    // File names of the records: the name in lower case, with characters outside [a-z0-9._-] as %XX.
    std::string out;
    char buf[4];
    for (unsigned char c : Lower(name)) {
        if (isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string ConfigPath(const std::string& name) { return Manager::Folder() + "/" + Key(name) + ".service"; }
std::string StatusPath(const std::string& name) { return Manager::Folder() + "/" + Key(name) + ".status"; }
std::string LockPath(const std::string& name) { return Manager::Folder() + "/" + Key(name) + ".lock"; }
std::string ControlEventName(const std::string& name) { return "Local\\IvraServiceControl." + Key(name); }
std::string StatusEventName(const std::string& name) { return "Local\\IvraServiceStatus." + Key(name); }

// The record lock of one service, held across a read-modify-write of its status.
class RecordLock {
public:
    explicit RecordLock(const std::string& name, bool exclusive = true) {
        Manager::Folder();
        m_fd = open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0) m_fd = open(LockPath(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0)
            while (flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
    }
    ~RecordLock() {
        if (m_fd >= 0) close(m_fd);
    }

private:
    int m_fd = -1;
};

std::map<std::string, std::vector<std::string>> ReadRecord(const std::string& path, bool* exists) {
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream f(path);
    if (exists) *exists = static_cast<bool>(f);
    for (std::string line; std::getline(f, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return out;
}

std::string First(const std::map<std::string, std::vector<std::string>>& r, const std::string& key) {
    auto it = r.find(key);
    return it == r.end() || it->second.empty() ? std::string() : it->second.front();
}
uint32_t Number(const std::map<std::string, std::vector<std::string>>& r, const std::string& key, uint32_t def = 0) {
    const std::string v = First(r, key);
    return v.empty() ? def : static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
}

bool WriteAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp" + std::to_string(getpid()) + "." +
                            std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    {
        std::ofstream f(tmp, std::ios::trunc);
        if (!f) return false;
        f << text;
        if (!f.flush()) return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool ReadConfig(const std::string& name, ServiceConfig* config) {
    bool exists = false;
    auto r = ReadRecord(ConfigPath(name), &exists);
    if (!exists || First(r, "Name").empty()) return false;
    config->name = First(r, "Name");
    config->displayName = First(r, "DisplayName");
    config->type = Number(r, "Type", kServiceWin32OwnProcess);
    config->startType = Number(r, "StartType", kDemandStart);
    config->errorControl = Number(r, "ErrorControl", 1);
    config->binaryPath = First(r, "BinaryPath");
    config->arguments = r["Argument"];
    config->dependencies = r["Dependency"];
    return true;
}

bool WriteConfig(const ServiceConfig& c) {
    std::ostringstream t;
    t << "Name=" << c.name << "\nDisplayName=" << c.displayName << "\nType=" << c.type << "\nStartType=" << c.startType
      << "\nErrorControl=" << c.errorControl << "\nBinaryPath=" << c.binaryPath << "\n";
    for (const auto& a : c.arguments) t << "Argument=" << a << "\n";
    for (const auto& d : c.dependencies) t << "Dependency=" << d << "\n";
    return WriteAtomically(ConfigPath(c.name), t.str());
}

struct StatusRecord {
    ServiceStatus status;
    uint64_t pidStart = 0;
    uint32_t pendingControl = 0;
};

// Reads the status; a program that has ended without reporting it counts as stopped.
StatusRecord ReadStatus(const std::string& name, uint32_t type) {
    StatusRecord s;
    bool exists = false;
    auto r = ReadRecord(StatusPath(name), &exists);
    s.status.type = type;
    if (!exists) return s;
    s.status.currentState = Number(r, "State", kStopped);
    s.status.controlsAccepted = Number(r, "Controls");
    s.status.win32ExitCode = Number(r, "ExitCode");
    s.status.serviceSpecificExitCode = Number(r, "SpecificExitCode");
    s.status.checkPoint = Number(r, "CheckPoint");
    s.status.waitHint = Number(r, "WaitHint");
    s.status.processId = Number(r, "Pid");
    s.pidStart = strtoull(First(r, "PidStart").c_str(), nullptr, 10);
    s.pendingControl = Number(r, "PendingControl");
    if (s.status.currentState != kStopped) {
        const pid_t pid = static_cast<pid_t>(s.status.processId);
        if (!Platform::process::IsAlive(pid) || (s.pidStart && Platform::process::StartTime(pid) != s.pidStart)) {
            s.status.currentState = kStopped;
            s.status.controlsAccepted = 0;
            s.status.win32ExitCode = kErrorProcessAborted;
            s.status.processId = 0;
            s.status.waitHint = 0;
            s.status.checkPoint = 0;
        }
    }
    if (s.status.currentState == kStopped) s.status.processId = 0;
    return s;
}

bool WriteStatus(const std::string& name, const StatusRecord& s) {
    std::ostringstream t;
    t << "State=" << s.status.currentState << "\nControls=" << s.status.controlsAccepted
      << "\nExitCode=" << s.status.win32ExitCode << "\nSpecificExitCode=" << s.status.serviceSpecificExitCode
      << "\nCheckPoint=" << s.status.checkPoint << "\nWaitHint=" << s.status.waitHint << "\nPid=" << s.status.processId
      << "\nPidStart=" << s.pidStart << "\nPendingControl=" << s.pendingControl << "\n";
    const bool ok = WriteAtomically(StatusPath(name), t.str());
    // Wake whoever waits for a state change of this service.
    if (auto e = Platform::sync::Event::OpenNamed(StatusEventName(name))) e->Set();
    return ok;
}

// Rights that need write access to a record or the manager's folder.
constexpr uint32_t kServiceWriteRights = kServiceChangeConfig | kDelete | kWriteDac | kWriteOwner | kGenericWrite | kGenericAll;
constexpr uint32_t kManagerWriteRights =
    kManagerCreateService | kManagerLock | kManagerModifyBootConfig | kDelete | kWriteDac | kWriteOwner | kGenericWrite | kGenericAll;

uint32_t MapServiceRights(uint32_t access) {
    if (access & kGenericAll) access |= kServiceAllAccess;
    if (access & kGenericRead) access |= kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents | kServiceInterrogate | kReadControl;
    if (access & kGenericWrite) access |= kServiceChangeConfig | kReadControl;
    if (access & kGenericExecute) access |= kServiceStart | kServiceStop | kServicePauseContinue | kServiceInterrogate | kServiceUserDefinedControl | kReadControl;
    return access;
}

bool CanWrite(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

std::vector<ServiceConfig> AllConfigs() {
    std::vector<ServiceConfig> out;
    const std::string folder = Manager::Folder();
    DIR* dir = opendir(folder.c_str());
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        std::string file = e->d_name;
        if (file.size() < 9 || file.compare(file.size() - 8, 8, ".service") != 0) continue;
        bool exists = false;
        auto r = ReadRecord(folder + "/" + file, &exists);
        ServiceConfig c;
        if (exists && ReadConfig(First(r, "Name"), &c)) out.push_back(std::move(c));
    }
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const ServiceConfig& a, const ServiceConfig& b) { return Lower(a.name) < Lower(b.name); });
    return out;
}

bool PassesState(uint32_t state, uint32_t filter) {
    const bool active = state != kStopped;
    return ((filter & kStateActive) && active) || ((filter & kStateInactive) && !active);
}

ServiceEntry EntryOf(const ServiceConfig& c) {
    RecordLock lock(c.name, false);
    return {c.name, c.displayName.empty() ? c.name : c.displayName, ReadStatus(c.name, c.type).status};
}

}  // namespace

// Manager ------------------------------------------------------------------------------------------

namespace {
// The folder of the records that a reaper thread keeps using after the roots of the process changed.
thread_local std::string t_folder;
}  // namespace

std::string Manager::Folder() {
    if (!t_folder.empty()) return t_folder;
    const std::string folder = Platform::paths::Root() + "/services";
    Platform::paths::MakeFolders(folder, 0755);
    return folder;
}

std::unique_ptr<Manager> Manager::Open(uint32_t desiredAccess, int* error) {
    const std::string folder = Folder();
    if ((desiredAccess & kManagerWriteRights) && !CanWrite(folder)) {
        SetError(error, kErrorAccessDenied);
        return nullptr;
    }
    uint32_t granted = desiredAccess;
    if (granted & kGenericAll) granted |= kManagerAllAccess;
    if (granted & kGenericRead) granted |= kManagerEnumerateService | kManagerQueryLockStatus | kReadControl;
    if (granted & (kGenericExecute | kGenericRead)) granted |= kManagerConnect;
    SetError(error, kErrorSuccess);
    return std::unique_ptr<Manager>(new Manager(granted | kManagerConnect));
}

std::unique_ptr<Service> Manager::OpenService(const std::string& name, uint32_t desiredAccess, int* error) {
    if (!ValidName(name)) {
        SetError(error, kErrorInvalidName);
        return nullptr;
    }
    ServiceConfig config;
    if (!ReadConfig(name, &config)) {
        SetError(error, kErrorServiceDoesNotExist);
        return nullptr;
    }
    if ((desiredAccess & kServiceWriteRights) && !CanWrite(ConfigPath(name))) {
        SetError(error, kErrorAccessDenied);
        return nullptr;
    }
    SetError(error, kErrorSuccess);
    return std::unique_ptr<Service>(new Service(config.name, MapServiceRights(desiredAccess)));
}

std::unique_ptr<Service> Manager::CreateService(const ServiceConfig& config, uint32_t desiredAccess, int* error) {
    if (!(m_access & kManagerCreateService)) {
        SetError(error, kErrorAccessDenied);
        return nullptr;
    }
    if (!ValidName(config.name) || !ValidText(config.displayName)) {
        SetError(error, kErrorInvalidName);
        return nullptr;
    }
    if (config.binaryPath.empty() || config.binaryPath[0] != '/' || !ValidText(config.binaryPath) ||
        config.startType > kDisabled) {
        SetError(error, kErrorInvalidParameter);
        return nullptr;
    }
    for (const auto& a : config.arguments)
        if (!ValidText(a)) {
            SetError(error, kErrorInvalidParameter);
            return nullptr;
        }
    for (const auto& d : config.dependencies)
        if (!ValidName(d)) {
            SetError(error, kErrorInvalidParameter);
            return nullptr;
        }
    RecordLock lock(config.name);
    const std::string display = Lower(config.displayName.empty() ? config.name : config.displayName);
    for (const ServiceConfig& other : AllConfigs()) {
        if (Lower(other.name) == Lower(config.name) || Lower(other.displayName.empty() ? other.name : other.displayName) == display) {
            SetError(error, kErrorServiceExists);
            return nullptr;
        }
    }
    ServiceConfig c = config;
    if (c.displayName.empty()) c.displayName = c.name;
    unlink(StatusPath(c.name).c_str());
    if (!WriteConfig(c)) {
        SetError(error, kErrorAccessDenied);
        return nullptr;
    }
    SetError(error, kErrorSuccess);
    return std::unique_ptr<Service>(new Service(c.name, MapServiceRights(desiredAccess)));
}

bool Manager::EnumerateServices(uint32_t typeMask, uint32_t stateFilter, std::vector<ServiceEntry>* out, int* error) {
    out->clear();
    if (!(m_access & kManagerEnumerateService)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    if (stateFilter == 0 || stateFilter > kStateAll || typeMask == 0) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    for (const ServiceConfig& c : AllConfigs()) {
        if (!(c.type & typeMask)) continue;
        ServiceEntry e = EntryOf(c);
        if (PassesState(e.status.currentState, stateFilter)) out->push_back(std::move(e));
    }
    SetError(error, kErrorSuccess);
    return true;
}

// Service ------------------------------------------------------------------------------------------

bool Service::QueryConfig(ServiceConfig* out, int* error) const {
    if (!(m_access & kServiceQueryConfig)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    if (!ReadConfig(m_name, out)) {
        SetError(error, kErrorServiceDoesNotExist);
        return false;
    }
    SetError(error, kErrorSuccess);
    return true;
}

bool Service::ChangeStartType(uint32_t startType, int* error) {
    if (!(m_access & kServiceChangeConfig)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    if (startType != kNoChange && startType > kDisabled) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    RecordLock lock(m_name);
    ServiceConfig c;
    if (!ReadConfig(m_name, &c)) {
        SetError(error, kErrorServiceDoesNotExist);
        return false;
    }
    if (startType != kNoChange) c.startType = startType;
    if (!WriteConfig(c)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    SetError(error, kErrorSuccess);
    return true;
}

bool Service::Start(const std::vector<std::string>& arguments, int* error) {
    if (!(m_access & kServiceStart)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    for (const auto& a : arguments)
        if (a.find('\0') != std::string::npos) {
            SetError(error, kErrorInvalidParameter);
            return false;
        }
    RecordLock lock(m_name);
    ServiceConfig c;
    if (!ReadConfig(m_name, &c)) {
        SetError(error, kErrorServiceDoesNotExist);
        return false;
    }
    if (c.startType == kDisabled) {
        SetError(error, kErrorServiceDisabled);
        return false;
    }
    StatusRecord s = ReadStatus(m_name, c.type);
    if (s.status.currentState != kStopped) {
        SetError(error, kErrorServiceAlreadyRunning);
        return false;
    }
    std::vector<std::string> argv = {c.binaryPath};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::string(*e).rfind("IVRA_SERVICE_NAME=", 0) != 0) env.emplace_back(*e);
    env.push_back("IVRA_SERVICE_NAME=" + c.name);
    Platform::process::SpawnOptions options;
    options.environment = env;
    options.newSession = true;
    int spawnError = 0;
    const pid_t pid = Platform::process::Spawn(c.binaryPath, argv, options, &spawnError);
    if (pid < 0) {
        SetError(error, spawnError == Platform::process::kErrorAccessDenied ? kErrorAccessDenied : kErrorFileNotFound);
        return false;
    }
    s = StatusRecord{};
    s.status.currentState = kStartPending;
    s.status.waitHint = 2000;
    s.status.processId = static_cast<uint32_t>(pid);
    s.pidStart = Platform::process::StartTime(pid);
    WriteStatus(m_name, s);
    // The program is reaped when it ends; a program that ends without reporting its stop is recorded
    // as stopped with ERROR_PROCESS_ABORTED.
    const std::string name = m_name;
    const uint32_t type = c.type;
    std::thread([name, pid, type, folder = Manager::Folder()] {
        t_folder = folder;
        int code = 0;
        Platform::process::WaitForExit(pid, 0xFFFFFFFFu, &code);
        RecordLock lock(name);
        bool exists = false;
        auto r = ReadRecord(StatusPath(name), &exists);
        if (!exists || Number(r, "Pid") != static_cast<uint32_t>(pid)) return;
        StatusRecord done;
        done.status.type = type;
        const bool reported = Number(r, "State") == kStopped;
        done.status.win32ExitCode = reported ? Number(r, "ExitCode") : (code == 0 ? 0u : uint32_t(kErrorProcessAborted));
        WriteStatus(name, done);
    }).detach();
    SetError(error, kErrorSuccess);
    return true;
}

bool Service::Control(uint32_t control, ServiceStatus* status, int* error) {
    const uint32_t needed = control == kControlStop                                 ? kServiceStop
                            : (control == kControlPause || control == kControlContinue) ? kServicePauseContinue
                            : control == kControlInterrogate                          ? kServiceInterrogate
                            : control >= 128 && control <= 255                        ? kServiceUserDefinedControl
                                                                                      : 0;
    if (needed == 0) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    if (!(m_access & needed)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    ServiceConfig c;
    if (!ReadConfig(m_name, &c)) {
        SetError(error, kErrorServiceDoesNotExist);
        return false;
    }
    if (control == kControlStop) {
        for (const ServiceConfig& other : AllConfigs()) {
            for (const std::string& d : other.dependencies) {
                if (Lower(d) == Lower(m_name) && EntryOf(other).status.currentState != kStopped) {
                    SetError(error, kErrorDependentServicesRunning);
                    return false;
                }
            }
        }
    }
    RecordLock lock(m_name);
    StatusRecord s = ReadStatus(m_name, c.type);
    if (s.status.currentState == kStopped) {
        SetError(error, kErrorServiceNotActive);
        return false;
    }
    if (control == kControlInterrogate) {
        if (status) *status = s.status;
        SetError(error, kErrorSuccess);
        return true;
    }
    const uint32_t acceptBit = control == kControlStop ? kAcceptStop
                               : (control == kControlPause || control == kControlContinue) ? kAcceptPauseContinue
                                                                                          : 0;
    if (acceptBit && !(s.status.controlsAccepted & acceptBit)) {
        const bool pending = s.status.currentState == kStartPending || s.status.currentState == kStopPending ||
                             s.status.currentState == kPausePending || s.status.currentState == kContinuePending;
        SetError(error, pending ? kErrorServiceCannotAcceptControl : kErrorInvalidServiceControl);
        return false;
    }
    auto event = Platform::sync::Event::OpenNamed(ControlEventName(m_name));
    if (!event) {
        SetError(error, kErrorServiceRequestTimeout);
        return false;
    }
    s.pendingControl = control;
    WriteStatus(m_name, s);
    event->Set();
    if (status) *status = s.status;
    SetError(error, kErrorSuccess);
    return true;
}

bool Service::QueryStatus(ServiceStatus* out, int* error) const {
    if (!(m_access & kServiceQueryStatus)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    ServiceConfig c;
    if (!ReadConfig(m_name, &c)) {
        SetError(error, kErrorServiceDoesNotExist);
        return false;
    }
    *out = EntryOf(c).status;
    SetError(error, kErrorSuccess);
    return true;
}

bool Service::EnumerateDependents(uint32_t stateFilter, std::vector<ServiceEntry>* out, int* error) const {
    out->clear();
    if (!(m_access & kServiceEnumerateDependents)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    for (const ServiceConfig& other : AllConfigs()) {
        for (const std::string& d : other.dependencies) {
            if (Lower(d) != Lower(m_name)) continue;
            ServiceEntry e = EntryOf(other);
            if (PassesState(e.status.currentState, stateFilter)) out->push_back(std::move(e));
            break;
        }
    }
    SetError(error, kErrorSuccess);
    return true;
}

bool Service::Delete(int* error) {
    if (!(m_access & kDelete)) {
        SetError(error, kErrorAccessDenied);
        return false;
    }
    RecordLock lock(m_name);
    if (unlink(ConfigPath(m_name).c_str()) != 0) {
        SetError(error, errno == ENOENT ? kErrorServiceDoesNotExist : kErrorAccessDenied);
        return false;
    }
    SetError(error, kErrorSuccess);
    return true;
}

bool Service::WaitForState(uint32_t state, uint32_t timeoutMs) const {
    auto changed = Platform::sync::Event::CreateNamed(StatusEventName(m_name), false, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ServiceStatus s;
        Service reader(m_name, kServiceQueryStatus);
        if (reader.QueryStatus(&s) && s.currentState == state) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Another waiter may take the wake-up; the status is read again at least every 50 ms.
        const uint32_t slice = static_cast<uint32_t>(std::min<long long>(left, 50));
        if (changed) changed->Wait(slice);
        else std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
}

// ServiceAgent -------------------------------------------------------------------------------------

namespace {
std::unique_ptr<Platform::sync::Event>& AgentControlEvent() {
    static std::unique_ptr<Platform::sync::Event> event;
    return event;
}
}  // namespace

std::unique_ptr<ServiceAgent> ServiceAgent::Attach() {
    const char* name = getenv("IVRA_SERVICE_NAME");
    if (!name || !ValidName(name)) return nullptr;
    ServiceConfig c;
    if (!ReadConfig(name, &c)) return nullptr;
    AgentControlEvent() = Platform::sync::Event::CreateNamed(ControlEventName(c.name), false, false);
    if (!AgentControlEvent()) return nullptr;
    return std::unique_ptr<ServiceAgent>(new ServiceAgent(c.name));
}

bool ServiceAgent::SetStatus(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint, uint32_t win32ExitCode,
                             uint32_t checkPoint) {
    if (state < kStopped || state > kPaused) return false;
    RecordLock lock(m_name);
    StatusRecord s;
    bool exists = false;
    auto r = ReadRecord(StatusPath(m_name), &exists);
    s.pendingControl = Number(r, "PendingControl");
    s.status.currentState = state;
    s.status.controlsAccepted = state == kStopped ? 0 : controlsAccepted;
    s.status.waitHint = waitHint;
    s.status.checkPoint = checkPoint;
    s.status.win32ExitCode = win32ExitCode;
    s.status.processId = static_cast<uint32_t>(getpid());
    s.pidStart = Platform::process::StartTime(getpid());
    return WriteStatus(m_name, s);
}

uint32_t ServiceAgent::WaitForControl(uint32_t timeoutMs) {
    auto& event = AgentControlEvent();
    if (!event) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            RecordLock lock(m_name);
            bool exists = false;
            auto r = ReadRecord(StatusPath(m_name), &exists);
            const uint32_t control = Number(r, "PendingControl");
            // A control is for the run that the record names: a program of an earlier run that is still
            // ending leaves it to the new one.
            if (control != 0 && Number(r, "Pid") == static_cast<uint32_t>(getpid())) {
                StatusRecord s = ReadStatus(m_name, 0);
                s.pendingControl = 0;
                WriteStatus(m_name, s);
                return control;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (timeoutMs != 0xFFFFFFFFu && now >= deadline) return 0;
        const uint32_t wait = timeoutMs == 0xFFFFFFFFu
                                  ? Platform::sync::kInfinite
                                  : static_cast<uint32_t>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        if (event->Wait(wait) != Platform::sync::kWaitObject0 && timeoutMs != 0xFFFFFFFFu) {
            if (std::chrono::steady_clock::now() >= deadline) return 0;
        }
    }
}

}  // namespace Platform::services
