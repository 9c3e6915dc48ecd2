// ivrabus: the virtual bus. It creates child devices on request (the virtual display, on which the driver
// host loads the display driver, and pens) and the pens named by NumberOfIvraPencils at every start.
//
// The core below keeps the bus device's data, its child list and the WMI block; what it needs of the
// framework (reporting a child, marking it missing, asking for its ejection, the hardware key) comes
// through IvraBusFramework, so the same code runs in the driver host and in the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace IvraBus {

// Status values as the bus completes requests with them.
constexpr uint32_t STATUS_SUCCESS = 0x00000000u;
constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr uint32_t STATUS_INSUFFICIENT_RESOURCES = 0xC000009Au;
constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023u;
constexpr uint32_t STATUS_WMI_READ_ONLY = 0xC00002C6u;
constexpr uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u;

constexpr const char* GUID_DEVINTERFACE_BUSENUM_IVRA = "{457AFC42-8679-4E5B-A04A-946AD6F0DD73}";
constexpr const char* GUID_BUS_TYPE_IVRA = "{48225226-0BEA-440E-8481-B1C852C470C8}";
constexpr const char* GUID_IVRA_BUS_WMI = "{5336B60F-4E69-430A-904E-167D5185099D}";
constexpr uint32_t kLegacyBusTypePnpBus = 15;
constexpr uint32_t kBusNumber = 0;
constexpr const char* kPenHardwareId = "{8eaefd94-3af1-4c35-aae9-7451d383e14f}\\ivrapencil";
constexpr const char* kDisplayHardwareId = "{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay";
constexpr const char* kCompatibleId = "{8eaefd94-3af1-4c35-aae9-7451d383e14f}\\CompatibleIvraPencil";
constexpr const char* kLocationText = "Ivra Bus 0";
constexpr uint32_t kLocale = 0x409;
constexpr uint32_t FILE_DEVICE_BUS_EXTENDER = 0x2A;
constexpr uint32_t kMaxStaticPencils = 10;
// The serial number under which the main program plugs in the display child; static pens never take it.
constexpr uint32_t kDisplaySerialNo = 2;

constexpr uint32_t IOCTL_BUSENUM_PLUGIN_HARDWARE = 0x2A4000;
constexpr uint32_t IOCTL_BUSENUM_UNPLUG_HARDWARE = 0x2A4004;
constexpr uint32_t IOCTL_BUSENUM_EJECT_HARDWARE = 0x2A4008;
constexpr uint32_t kPluginFixedSize = 8;     // BUSENUM_PLUGIN_HARDWARE without the hardware ids
constexpr uint32_t kPluginMinimumInput = 12;
constexpr uint32_t kUnplugRecordSize = 16;  // BUSENUM_UNPLUG_HARDWARE and BUSENUM_EJECT_HARDWARE

// Identity and capabilities of one child, as the bus hands it to the framework.
struct ChildDescription {
    uint32_t serialNo = 0;
    std::string deviceId;  // also the only hardware id
    std::string compatibleId;
    std::string instanceId;   // "%02u" of the serial number
    std::string description;  // "Ivra_Pencil_%02u"
    std::string location;
    uint32_t locale = kLocale;
    uint32_t deviceType = FILE_DEVICE_BUS_EXTENDER;
    // PnP capabilities
    bool ejectSupported = true, removable = true, surpriseRemovalOk = true;
    uint32_t address = 0, uiNumber = 0;
    // Power capabilities: device state per system state S0..S5 (0 = D0 ... 3 = D3)
    bool deviceD1 = true, wakeFromD1 = true;
    uint32_t deviceWake = 1;
    uint32_t deviceState[6] = {0, 1, 3, 3, 3, 3};
};

class IvraBusFramework {
public:
    virtual ~IvraBusFramework() = default;
    // Creates the child device and adds it to the static child list; a status.
    virtual uint32_t AddStaticChild(const ChildDescription& child) = 0;
    // Marks a child missing (it is reported gone and deleted); a status.
    virtual uint32_t MarkMissing(const ChildDescription& child) = 0;
    // Asks PnP to eject the child.
    virtual void RequestEject(const ChildDescription& child) = 0;
    // Opens the bus device's hardware key and reads NumberOfIvraPencils: a status of the open (a failure
    // fails the start), and the value when present as a DWORD.
    virtual uint32_t ReadNumberOfPencils(std::optional<uint32_t>* value) = 0;
};

// FDO_DEVICE_DATA: the bus device's context.
struct FDO_DEVICE_DATA {
    uint32_t ErrorCount = 0;
    uint32_t DebugLevel = 0;
};

class IvraBusDevice {
public:
    explicit IvraBusDevice(IvraBusFramework& framework) : m_framework(framework) {}

    // The start of the bus: WMI block, then the static pens. Its status is the start's result.
    uint32_t Start();

    // The control dispatcher (IvraBusEvtIoDeviceControl); no request writes output.
    uint32_t DeviceControl(uint32_t code, const uint8_t* in, uint32_t inSize);

    uint32_t PlugInDevice(const std::u16string& hardwareIds, uint32_t serialNo);
    uint32_t UnplugDevice(uint32_t serialNo);
    uint32_t EjectDevice(uint32_t serialNo);
    uint32_t EnumerateStaticPencils();

    // The WMI block's callbacks.
    uint32_t WmiQueryInstance(uint8_t* buffer, uint32_t size, uint32_t* sizeUsed) const;
    uint32_t WmiSetInstance(const uint8_t* buffer, uint32_t size);
    uint32_t WmiSetItem(uint32_t dataItemId, const uint8_t* buffer, uint32_t size);

    // The added children, in list order.
    std::vector<ChildDescription> Children() const;
    const FDO_DEVICE_DATA& Data() const { return m_data; }

    // The description a child of this serial number and hardware id gets.
    static ChildDescription DescribeChild(const std::string& hardwareId, uint32_t serialNo);

private:
    IvraBusFramework& m_framework;
    FDO_DEVICE_DATA m_data;
    std::mutex m_childLock;         // ChildLock: the duplicate test and one creation as one step
    mutable std::mutex m_listLock;  // the static list's iteration lock
    std::vector<ChildDescription> m_children;
};

// The first string of a UTF-16 multi-string as UTF-8 (characters beyond ASCII are encoded in full).
std::string FirstHardwareId(const std::u16string& multiString);

}  // namespace IvraBus
