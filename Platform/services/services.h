// The service manager: service records under IVRA_ROOT/services (one configuration and one status file
// per service), install, query and change of a service, start of its program as a real child process,
// stop and other controls delivered to the running program, and the side that the service program uses
// to report its state and receive its controls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::services {

// Status codes, numbered as the Windows calls number them.
constexpr int kErrorSuccess = 0;
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorInsufficientBuffer = 122;
constexpr int kErrorInvalidName = 123;
constexpr int kErrorMoreData = 234;
constexpr int kErrorDependentServicesRunning = 1051;
constexpr int kErrorInvalidServiceControl = 1052;
constexpr int kErrorServiceRequestTimeout = 1053;
constexpr int kErrorServiceAlreadyRunning = 1056;
constexpr int kErrorServiceDisabled = 1058;
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorServiceCannotAcceptControl = 1061;
constexpr int kErrorServiceNotActive = 1062;
constexpr int kErrorProcessAborted = 1067;
constexpr int kErrorServiceExists = 1073;

// Service types.
constexpr uint32_t kServiceKernelDriver = 0x1;
constexpr uint32_t kServiceFileSystemDriver = 0x2;
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceWin32ShareProcess = 0x20;
constexpr uint32_t kServiceDriver = 0x0B;
constexpr uint32_t kServiceWin32 = 0x30;
// Start types.
constexpr uint32_t kBootStart = 0, kSystemStart = 1, kAutoStart = 2, kDemandStart = 3, kDisabled = 4;
constexpr uint32_t kNoChange = 0xFFFFFFFFu;
// Current states.
constexpr uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4, kContinuePending = 5,
                   kPausePending = 6, kPaused = 7;
// State filters of the enumerations.
constexpr uint32_t kStateActive = 1, kStateInactive = 2, kStateAll = 3;
// Controls and the accepted-control bits.
constexpr uint32_t kControlStop = 1, kControlPause = 2, kControlContinue = 3, kControlInterrogate = 4;
constexpr uint32_t kAcceptStop = 1, kAcceptPauseContinue = 2, kAcceptShutdown = 4;

// Access rights of the manager.
constexpr uint32_t kManagerConnect = 0x1, kManagerCreateService = 0x2, kManagerEnumerateService = 0x4,
                   kManagerLock = 0x8, kManagerQueryLockStatus = 0x10, kManagerModifyBootConfig = 0x20,
                   kManagerAllAccess = 0xF003F;
// Access rights of a service.
constexpr uint32_t kServiceQueryConfig = 0x1, kServiceChangeConfig = 0x2, kServiceQueryStatus = 0x4,
                   kServiceEnumerateDependents = 0x8, kServiceStart = 0x10, kServiceStop = 0x20,
                   kServicePauseContinue = 0x40, kServiceInterrogate = 0x80, kServiceUserDefinedControl = 0x100,
                   kServiceAllAccess = 0xF01FF;
constexpr uint32_t kDelete = 0x10000, kReadControl = 0x20000, kWriteDac = 0x40000, kWriteOwner = 0x80000;
constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericExecute = 0x20000000u,
                   kGenericAll = 0x10000000u;

struct ServiceConfig {
    std::string name;         // 1 to 256 characters, no '/', '\' or control characters; compared without case
    std::string displayName;  // the name when empty
    uint32_t type = kServiceWin32OwnProcess;
    uint32_t startType = kDemandStart;
    uint32_t errorControl = 1;
    std::string binaryPath;  // absolute path of the program
    std::vector<std::string> arguments;     // passed before the arguments of each start
    std::vector<std::string> dependencies;  // names of services this one depends on
};

struct ServiceStatus {
    uint32_t type = 0;
    uint32_t currentState = kStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    uint32_t serviceFlags = 0;
};

struct ServiceEntry {
    std::string name;
    std::string displayName;
    ServiceStatus status;
};

class Service;

// A connection to the service manager with the rights it was granted.
class Manager {
public:
    // Rights to create services, lock or change the boot configuration need write access to the
    // manager's folder; connecting and enumerating need none. Null with *error (kErrorAccessDenied).
    static std::unique_ptr<Manager> Open(uint32_t desiredAccess, int* error = nullptr);

    // kErrorServiceDoesNotExist, kErrorAccessDenied (rights to change or delete need write access to the
    // service's record), kErrorInvalidName.
    std::unique_ptr<Service> OpenService(const std::string& name, uint32_t desiredAccess, int* error = nullptr);
    // Installs a service (kErrorServiceExists when the name or display name is taken).
    std::unique_ptr<Service> CreateService(const ServiceConfig& config, uint32_t desiredAccess, int* error = nullptr);
    // All services of the types (a mask) whose state passes the filter, in name order.
    bool EnumerateServices(uint32_t typeMask, uint32_t stateFilter, std::vector<ServiceEntry>* out,
                           int* error = nullptr);

    uint32_t GrantedAccess() const { return m_access; }
    // The folder of the records.
    static std::string Folder();

private:
    explicit Manager(uint32_t access) : m_access(access) {}
    uint32_t m_access;
};

// An open service with the rights it was granted.
class Service {
public:
    const std::string& Name() const { return m_name; }
    uint32_t GrantedAccess() const { return m_access; }

    bool QueryConfig(ServiceConfig* out, int* error = nullptr) const;
    // Changes the start type (kNoChange leaves it).
    bool ChangeStartType(uint32_t startType, int* error = nullptr);
    // Starts the service's program; does not wait for it to report running.
    bool Start(const std::vector<std::string>& arguments, int* error = nullptr);
    // Sends a control; *status receives the latest status when the control was accepted.
    bool Control(uint32_t control, ServiceStatus* status, int* error = nullptr);
    bool QueryStatus(ServiceStatus* out, int* error = nullptr) const;
    // The services that depend on this one, whose state passes the filter.
    bool EnumerateDependents(uint32_t stateFilter, std::vector<ServiceEntry>* out, int* error = nullptr) const;
    // Removes the service's records.
    bool Delete(int* error = nullptr);

    // Waits until the service reports the state or the time-out passes (tests and tools).
    bool WaitForState(uint32_t state, uint32_t timeoutMs) const;

private:
    friend class Manager;
    Service(std::string name, uint32_t access) : m_name(std::move(name)), m_access(access) {}
    std::string m_name;  // as recorded
    uint32_t m_access;
};

// The side of the service program. The manager starts the program with IVRA_SERVICE_NAME set.
class ServiceAgent {
public:
    // Null when the process was not started by the manager as a service.
    static std::unique_ptr<ServiceAgent> Attach();
    const std::string& Name() const { return m_name; }

    bool SetStatus(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint, uint32_t win32ExitCode = 0,
                   uint32_t checkPoint = 0);
    // Waits at most timeoutMs for the next control; 0 on time-out.
    uint32_t WaitForControl(uint32_t timeoutMs);

private:
    explicit ServiceAgent(std::string name) : m_name(std::move(name)) {}
    std::string m_name;
};

}  // namespace Platform::services
