// The device manager: device nodes (instance id, hardware ids, state) and the device interfaces that
// drivers register on them, all kept under the runtime folder (IVRA_RUNTIME_DIR/devices), and the
// client side of device I/O control: a handle on a device interface is a connection to the driver host
// (ivra-devhost) that serves it, and a control request carries the caller's input buffer there and
// brings the driver's status and output bytes back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::devices {

// Status codes of the calls, numbered as the Windows calls number them.
constexpr int kErrorSuccess = 0;
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorPathNotFound = 3;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorNotEnoughMemory = 8;
constexpr int kErrorNotReady = 21;
constexpr int kErrorGenFailure = 31;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorNotSupported = 50;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorInsufficientBuffer = 122;
constexpr int kErrorMoreData = 234;
constexpr int kErrorNoMoreItems = 259;
constexpr int kErrorInvalidFunction = 1;
constexpr int kErrorDeviceNotConnected = 1167;
constexpr int kErrorTimeout = 1460;

// Driver status values (NTSTATUS) as drivers complete requests with them.
constexpr uint32_t kStatusSuccess = 0x00000000u;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;
constexpr uint32_t kStatusNotImplemented = 0xC0000002u;
constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010u;
constexpr uint32_t kStatusAccessDenied = 0xC0000022u;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023u;
constexpr uint32_t kStatusNotSupported = 0xC00000BBu;
constexpr uint32_t kStatusInsufficientResources = 0xC000009Au;
constexpr uint32_t kStatusBufferOverflow = 0x80000005u;
constexpr uint32_t kStatusNoSuchDevice = 0xC000000Eu;
constexpr uint32_t kStatusSharingViolation = 0xC0000043u;
constexpr uint32_t kStatusDeviceNotReady = 0xC00000A3u;
// The status code that a failed control request reports for a driver status.
int ErrorFromStatus(uint32_t status);

// Access rights of a handle and of a control code.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileAnyAccess = 0;
constexpr uint32_t kFileReadData = 1;
constexpr uint32_t kFileWriteData = 2;
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t CtlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// One device node of the manager.
struct DeviceNode {
    std::string instanceId;                // "ROOT\IVRABUS\0000", "IVRABUS\...\02"
    std::vector<std::string> hardwareIds;  // the first is the device id
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string parent;  // instance id of the parent node, empty for root nodes
    std::string driver;  // the driver library that serves it, where one does
    std::string classGuid;  // its setup class ("{eec5ad98-...}"), empty when it has none
    bool present = true;
    uint32_t restarts = 0;  // how often a restart was asked for; whoever serves the node rebuilds it on a change
};

// Adds or replaces a node (atomically); false with *error.
bool AddDeviceNode(const DeviceNode& node, int* error = nullptr);
// Removes a node and its interfaces; false when there was none.
bool RemoveDeviceNode(const std::string& instanceId);
std::optional<DeviceNode> FindDeviceNode(const std::string& instanceId);
// Nodes whose instance id starts with the enumerator ("USB" matches "USB\..."); all for an empty one.
std::vector<DeviceNode> ListDeviceNodes(const std::string& enumerator = std::string());
// The present nodes of a setup class (compared without case), in instance-id order.
std::vector<DeviceNode> ListClassDevices(const std::string& classGuid);
// Asks for the restart of a node (its restart count goes up by one); false with kErrorFileNotFound
// when there is no such node.
bool RestartDeviceNode(const std::string& instanceId, int* error = nullptr);

// A device interface: a class GUID ("{457afc42-...}", compared without case) registered on a node.
struct DeviceInterface {
    std::string classGuid;
    std::string instanceId;
    std::string devicePath;  // what Open takes
};

// Registers an interface of a node, served on the given UNIX socket. Returns the device path.
std::string RegisterInterface(const std::string& classGuid, const std::string& instanceId,
                              const std::string& socketPath, int* error = nullptr);
void UnregisterInterface(const std::string& devicePath);
// The interfaces of a class, in instance-id order; with presentOnly, only those of present nodes.
// False with *error when the manager's records cannot be read.
bool ListInterfaces(const std::string& classGuid, bool presentOnly, std::vector<DeviceInterface>* out,
                    int* error = nullptr);

// Named control devices ("\\.\Name" from a caller, "\DosDevices\Name" to the driver): a record under
// the devices folder, opened like an interface's device path. Names are letters, digits, '.', '_' and
// '-' after the prefix, and compared without case.
// The device path of a name; empty for a name that is not one.
std::string DosDevicePath(const std::string& name);
// Records the name as served on the socket; returns the device path (empty with *error when the name is
// bad, kErrorSharingViolation when another host already serves it).
std::string RegisterDosDevice(const std::string& name, const std::string& socketPath, int* error = nullptr);
void UnregisterDosDevice(const std::string& name);

// The folder of the manager's records and sockets, created on first use.
std::string DevicesFolder();

// An open handle on a device interface.
class DeviceHandle {
public:
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Opens the device path with the desired access (kGenericRead, kGenericWrite). Null with *error:
    // kErrorFileNotFound when no such interface is registered, kErrorDeviceNotConnected when its driver
    // host does not answer, kErrorAccessDenied when the host refuses the caller, kErrorSharingViolation
    // when the interface is exclusive and already open.
    static std::unique_ptr<DeviceHandle> Open(const std::string& devicePath, uint32_t desiredAccess,
                                              int* error = nullptr, uint32_t timeoutMs = 5000);

    // Sends one control request with the input bytes and room for outSize output bytes. True when the
    // driver completed it with a success status; *bytesReturned is the number of output bytes written.
    // A failure sets *error (the driver status mapped by ErrorFromStatus, kErrorAccessDenied when the
    // handle lacks the access the code requires, kErrorTimeout when the host does not take the request or
    // answer in time). After a time-out or a reply that does not fit, the handle is given up: every later
    // request fails with kErrorDeviceNotConnected (open the device again).
    bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                   uint32_t* bytesReturned, int* error = nullptr, uint32_t timeoutMs = 30000);

    // The driver status of the last request.
    uint32_t LastStatus() const { return m_lastStatus; }

private:
    explicit DeviceHandle(int fd) : m_fd(fd) {}
    void Poison();
    int m_fd;  // -1 once an exchange broke off
    uint32_t m_lastStatus = 0;
};

// The wire of the driver host, shared by the client above and ivra-devhost.
namespace wire {
constexpr uint32_t kOpenMagic = 0x4F445649u;     // "IVDO"
constexpr uint32_t kControlMagic = 0x43445649u;  // "IVDC"
constexpr uint32_t kMaxBuffer = 64u * 1024u * 1024u;
struct OpenRequest {
    uint32_t magic;
    uint32_t desiredAccess;
};
struct OpenReply {
    uint32_t status;
};
struct ControlRequest {
    uint32_t magic;
    uint32_t code;
    uint32_t inSize;
    uint32_t outSize;
};
struct ControlReply {
    uint32_t status;
    uint32_t bytesReturned;
};
// Reads or writes exactly size bytes, waiting at most timeoutMs for each part (0xFFFFFFFF: no limit).
bool ReadAll(int fd, void* buffer, size_t size, uint32_t timeoutMs);
bool WriteAll(int fd, const void* buffer, size_t size, uint32_t timeoutMs = 30000);
}  // namespace wire

}  // namespace Platform::devices
