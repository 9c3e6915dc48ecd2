// IvraWPDFilter: the lower filter of portable devices. It passes every request of the device on to the
// driver below it, and switches Android phones into the accessory mode of the Android Open Accessory
// protocol: whenever a filtered device enters the working power state while the named event
// "Global\IvraDisplayEnableAOAP" exists, and for every filtered device when the control code
// IOCTL_WPDFILTER_ENABLE_AOAP reaches the control device "\\.\IvraDisplayWpdFilter". The control device
// exists exactly while at least one device is filtered. The driver logs nothing.
//
// The core below is the driver; what it needs of the driver framework and the kernel comes through
// IvraWpdFilterFramework, so the same code runs in the driver host and in the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace IvraWpdFilter {

using NTSTATUS = uint32_t;
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000u;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001u;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009Au;
constexpr NTSTATUS STATUS_IO_TIMEOUT = 0xC00000B5u;
constexpr NTSTATUS STATUS_NOT_SUPPORTED = 0xC00000BBu;
constexpr NTSTATUS STATUS_INTERNAL_ERROR = 0xC00000E5u;
constexpr bool NT_SUCCESS(NTSTATUS status) { return (status & 0x80000000u) == 0; }

constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
// The control code of the control device: FILE_DEVICE_UNKNOWN, function 0x800, METHOD_BUFFERED,
// FILE_WRITE_DATA access; no input, no output.
constexpr uint32_t IOCTL_WPDFILTER_ENABLE_AOAP = 0x22A000;
// The control transfer of the WinUSB driver below: device type 0x350, function 0x00E, METHOD_OUT_DIRECT,
// read and write access. Its input is the 9-byte setup record, its output the data stage.
constexpr uint32_t IOCTL_WINUSB_CONTROL_TRANSFER = 0x0350C03A;
constexpr size_t kControlTransferSetupSize = 9;
constexpr uint32_t DEVPROP_TYPE_STRING = 0x12;
constexpr uint32_t EVENT_QUERY_STATE = 0x0001;
// Each accessory transfer waits at most 1 s (relative, in 100-ns units).
constexpr int64_t kTransferTimeout = -10000000;

constexpr const char* kControlDeviceName = "\\Device\\IvraDisplayWpdFilter";
constexpr const char* kControlDeviceLink = "\\DosDevices\\IvraDisplayWpdFilter";
constexpr const char* kControlDeviceSddl = "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";
constexpr const char* kEnableEventKernelName = "\\BaseNamedObjects\\Global\\IvraDisplayEnableAOAP";
// The portable-device setup class the filter is installed into.
constexpr const char* GUID_DEVCLASS_WPD = "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";

// The accessory protocol's requests.
constexpr uint8_t kRequestTypeIn = 0xC0;   // device to host, vendor, device
constexpr uint8_t kRequestTypeOut = 0x40;  // host to device, vendor, device
constexpr uint8_t AOA_GET_PROTOCOL = 0x33;
constexpr uint8_t AOA_SEND_STRING = 0x34;
constexpr uint8_t AOA_START = 0x35;
constexpr uint16_t kMaxAccessoryProtocol = 10;

// The accessory identity: six 256-byte slots, each a zero-terminated string of at most 254 characters,
// sent with the protocol's string indexes 0 (manufacturer) to 5 (serial number).
constexpr size_t kIdentitySlotSize = 256;
const std::array<std::array<char, kIdentitySlotSize>, 6>& AccessoryIdentity();

// The setup record of one control transfer: a leading zero, bmRequestType, bRequest, then wValue, wIndex
// and wLength little-endian.
struct ControlSetup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool operator==(const ControlSetup&) const = default;
};
std::array<uint8_t, kControlTransferSetupSize> EncodeSetup(const ControlSetup& setup);
// False for a record of the wrong size or without its leading zero.
bool DecodeSetup(const uint8_t* record, size_t size, ControlSetup* setup);

// Framework objects, as opaque handles.
struct WdfDeviceObject;
struct WdfDeviceInitObject;
struct WdfIoTargetObject;
using WDFDEVICE = WdfDeviceObject*;
using PWDFDEVICE_INIT = WdfDeviceInitObject*;
using WDFIOTARGET = WdfIoTargetObject*;
using HANDLE = void*;

// The context of each filter device.
struct DeviceContext {
    // The device's instance id as read at device add; none once the device is being cleaned up.
    std::optional<std::string> InstanceId;
    // One accessory switch of this device at a time: the power-up switch and the control code's switch
    // of the same device run one after the other rather than interleaved.
    std::mutex SwitchLock;
};

// What the filter device is created with.
struct FilterDeviceConfig {
    bool filter = false;
    uint32_t deviceType = 0;
    bool d0EntryCallback = false;  // EvtDeviceD0Entry registered
    bool cleanupCallback = false;  // EvtCleanupCallback registered
};

class IvraWpdFilterFramework {
public:
    virtual ~IvraWpdFilterFramework() = default;

    // WdfFdoInitSetFilter, WdfDeviceInitSetDeviceType and WdfDeviceInitSetPnpPowerEventCallbacks, then
    // WdfDeviceCreate with the DeviceContext context and the clean-up callback. When the device add
    // fails after the device was created, the framework deletes it, and its clean-up callback runs.
    virtual NTSTATUS DeviceCreate(PWDFDEVICE_INIT init, const FilterDeviceConfig& config, WDFDEVICE* device) = 0;
    // WdfObjectGetTypedContext; null when the device has none.
    virtual DeviceContext* GetContext(WDFDEVICE device) = 0;
    // WdfDeviceAllocAndQueryPropertyEx with DEVPKEY_Device_InstanceId: the value and its property type.
    virtual NTSTATUS QueryInstanceId(WDFDEVICE device, std::string* value, uint32_t* type) = 0;

    // The control device: WdfControlDeviceInitAllocate (null when none can be had), WdfDeviceInitSetExclusive,
    // WdfDeviceInitAssignName, WdfDeviceCreate (which takes the init: *init becomes null on success),
    // WdfDeviceCreateSymbolicLink, WdfIoQueueCreate of its default queue (sequential dispatch, the device
    // control callback only: the driver's IvraWpdFilterEvtIoDeviceControl), WdfControlFinishInitializing,
    // WdfDeviceInitFree and WdfObjectDelete.
    virtual PWDFDEVICE_INIT ControlDeviceInitAllocate(const std::string& sddl) = 0;
    virtual void DeviceInitSetExclusive(PWDFDEVICE_INIT init, bool exclusive) = 0;
    virtual NTSTATUS DeviceInitAssignName(PWDFDEVICE_INIT init, const std::string& name) = 0;
    virtual NTSTATUS ControlDeviceCreate(PWDFDEVICE_INIT* init, WDFDEVICE* device) = 0;
    virtual NTSTATUS DeviceCreateSymbolicLink(WDFDEVICE device, const std::string& link) = 0;
    virtual NTSTATUS IoQueueCreateSequentialDefault(WDFDEVICE device) = 0;
    virtual void ControlFinishInitializing(WDFDEVICE device) = 0;
    virtual void DeviceInitFree(PWDFDEVICE_INIT init) = 0;
    virtual void ObjectDelete(WDFDEVICE device) = 0;

    // WdfDeviceGetIoTarget (null when the device has no lower driver) and
    // WdfIoTargetSendIoctlSynchronously with a framework-supplied request and the time-out given.
    virtual WDFIOTARGET DeviceGetIoTarget(WDFDEVICE device) = 0;
    virtual NTSTATUS IoTargetSendIoctlSynchronously(WDFIOTARGET target, uint32_t code, const uint8_t* in,
                                                    uint32_t inLength, uint8_t* out, uint32_t outLength,
                                                    int64_t timeout) = 0;

    // ZwOpenEvent of a named event by its kernel name, and ZwClose.
    virtual NTSTATUS ZwOpenEvent(const std::string& name, uint32_t desiredAccess, HANDLE* handle) = 0;
    virtual void ZwClose(HANDLE handle) = 0;
};

class IvraWpdFilterDriver {
public:
    explicit IvraWpdFilterDriver(IvraWpdFilterFramework& framework) : m_framework(framework) {}
    IvraWpdFilterDriver(const IvraWpdFilterDriver&) = delete;
    IvraWpdFilterDriver& operator=(const IvraWpdFilterDriver&) = delete;

    NTSTATUS DriverEntry();
    // EvtDriverDeviceAdd: the first failure ends the add with its status.
    NTSTATUS IvraWpdFilterEvtDeviceAdd(PWDFDEVICE_INIT init);
    // STATUS_SUCCESS in every case.
    NTSTATUS IvraWpdFilterEvtDeviceD0Entry(WDFDEVICE device, uint32_t previousState);
    void IvraWpdFilterEvtDeviceCleanup(WDFDEVICE device);
    // The control device's requests: the status the request is completed with. No buffer is touched.
    NTSTATUS IvraWpdFilterEvtIoDeviceControl(size_t outputLength, size_t inputLength, uint32_t controlCode);

    NTSTATUS IvraWpdFilterSwitchAllDevices();
    void SwitchToAccessoryMode(WDFDEVICE device);
    bool IvraWpdFilterIsAoapEnabled();

    // The filtered devices in the order they were added, and the control device (null when none).
    std::vector<WDFDEVICE> FilterDevices();
    WDFDEVICE ControlDevice();

private:
    NTSTATUS IvraWpdFilterAddToCollection(WDFDEVICE device);
    NTSTATUS IvraWpdFilterCreateControlDevice(WDFDEVICE device);
    void IvraWpdFilterDeleteControlDevice();
    NTSTATUS SendControlTransfer(WDFIOTARGET target, const ControlSetup& setup, uint8_t* data);

    IvraWpdFilterFramework& m_framework;
    std::mutex m_filterDevicesLock;  // FilterDevicesLock: the collection and the control device
    std::vector<WDFDEVICE> m_filterDevices;
    WDFDEVICE m_controlDevice = nullptr;
};

}  // namespace IvraWpdFilter
