#include "IvraWPDFilter/WpdFilterHost.h"

#include "Platform/devices/devices.h"
#include "Platform/registry/registry.h"
#include "Platform/sync/sync.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <strings.h>
#include <thread>

namespace IvraWpdFilter {

struct WdfDeviceInitObject {
    bool control = false;
    Platform::usb::DeviceInfo info;  // a filter device's USB device
    std::string instanceId;
    std::string sddl;  // a control device's
    std::string name;
    bool exclusive = true;
};

struct WdfDeviceObject {
    bool control = false;
    DeviceContext context;
    // A filter device: its USB device and the control pipe to it (the driver below the filter).
    Platform::usb::DeviceInfo info;
    std::string instanceId;
    std::unique_ptr<Platform::usb::DeviceHandle> lower;
    // A control device: its name and, once its link exists, the host's control device.
    std::string name;
    uint32_t hostId = 0;
    bool published = false;
    bool queue = false;
    bool ready = false;
};

namespace {

constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = 0xC000000Eu;
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010u;
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = 0xC00000A3u;
constexpr uint32_t kPowerDeviceD3 = 4;

bool IsAccessoryMode(const Platform::usb::DeviceInfo& d) {
    return d.vendorId == 0x18D1 && d.productId >= 0x2D00 && d.productId <= 0x2D05;
}

std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// True when the class's LowerFilters value names the filter's service (service names have no case).
bool FilterListedForClass() {
    namespace reg = Platform::registry;
    reg::Key key;
    if (key.Open(reg::Root::LocalMachine, kWpdClassKey, reg::Access::Read) != reg::kSuccess) return false;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.Query(L"LowerFilters", &type, &data, 4096) != reg::kSuccess || type != reg::kTypeMultiString) return false;
    std::vector<std::wstring> filters;
    if (!reg::DataToMultiString(data, &filters)) return false;
    for (const std::wstring& f : filters)
        if (strcasecmp(Narrow(f).c_str(), kFilterServiceName) == 0) return true;
    return false;
}

NTSTATUS StatusOfTransfer(int result) {
    if (result >= 0) return STATUS_SUCCESS;
    if (result == Platform::usb::kErrorTimeout) return STATUS_IO_TIMEOUT;
    if (result == Platform::usb::kErrorNotSupported) return STATUS_NOT_SUPPORTED;
    return STATUS_UNSUCCESSFUL;
}

class HostFramework final : public IvraWpdFilterFramework {
public:
    HostFramework(const IvraDevHostApi* api, Platform::usb::Backend* bus, uint32_t pollMs)
        : m_api(api), m_bus(bus), m_pollMs(pollMs) {}
    ~HostFramework() override { Stop(); }

    NTSTATUS Start() {
        const NTSTATUS status = m_driver.DriverEntry();
        if (!NT_SUCCESS(status)) return status;
        // Records of portable devices that a host before this one left behind.
        for (const auto& node : Platform::devices::ListClassDevices(GUID_DEVCLASS_WPD))
            if (node.instanceId.rfind("USB\\", 0) == 0) Platform::devices::RemoveDeviceNode(node.instanceId);
        m_thread = std::thread([this] { PnpLoop(); });
        return STATUS_SUCCESS;
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            if (m_stopped) return;
            m_stopped = true;
        }
        m_stopChanged.notify_all();
        if (m_thread.joinable()) m_thread.join();
        for (auto& [id, known] : m_known) {
            Detach(known);
            Platform::devices::RemoveDeviceNode(id);
        }
        m_known.clear();
    }

    // A request on the control device.
    uint32_t Dispatch(uint32_t hostId, uint32_t code, uint32_t inSize, uint32_t outSize, uint32_t* bytes) {
        *bytes = 0;
        {
            std::lock_guard<std::mutex> lock(m_controlMutex);
            if (!m_control || m_control->hostId != hostId) return STATUS_NO_SUCH_DEVICE;
            if (!m_control->ready || !m_control->queue) return STATUS_DEVICE_NOT_READY;
        }
        return m_driver.IvraWpdFilterEvtIoDeviceControl(outSize, inSize, code);
    }

    // IvraWpdFilterFramework ---------------------------------------------------------------------

    NTSTATUS DeviceCreate(PWDFDEVICE_INIT init, const FilterDeviceConfig& config, WDFDEVICE* device) override {
        if (!init || init->control || !config.filter) return STATUS_INVALID_PARAMETER;
        auto object = std::make_unique<WdfDeviceObject>();
        object->info = init->info;
        object->instanceId = init->instanceId;
        int error = 0;
        // The driver below: the device's control pipe. A device that cannot be opened has none.
        object->lower = m_bus->open(init->info, &error);
        *device = m_created = object.release();
        return STATUS_SUCCESS;
    }
    DeviceContext* GetContext(WDFDEVICE device) override { return device && !device->control ? &device->context : nullptr; }
    NTSTATUS QueryInstanceId(WDFDEVICE device, std::string* value, uint32_t* type) override {
        if (!device || device->instanceId.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        *value = device->instanceId;
        *type = DEVPROP_TYPE_STRING;
        return STATUS_SUCCESS;
    }

    PWDFDEVICE_INIT ControlDeviceInitAllocate(const std::string& sddl) override {
        auto* init = new WdfDeviceInitObject;
        init->control = true;
        // Who may open the control device is the host's rule: its own user, root and the users it admits.
        init->sddl = sddl;
        return init;
    }
    void DeviceInitSetExclusive(PWDFDEVICE_INIT init, bool exclusive) override { init->exclusive = exclusive; }
    NTSTATUS DeviceInitAssignName(PWDFDEVICE_INIT init, const std::string& name) override {
        if (name.rfind("\\Device\\", 0) != 0 || name.size() == 8) return STATUS_INVALID_PARAMETER;
        init->name = name;
        return STATUS_SUCCESS;
    }
    NTSTATUS ControlDeviceCreate(PWDFDEVICE_INIT* init, WDFDEVICE* device) override {
        if (!init || !*init || !(*init)->control) return STATUS_INVALID_PARAMETER;
        // The host's control devices are shared; an exclusive one has no form here.
        if ((*init)->exclusive) return STATUS_NOT_SUPPORTED;
        auto* object = new WdfDeviceObject;
        object->control = true;
        object->name = (*init)->name;
        delete *init;
        *init = nullptr;
        *device = object;
        return STATUS_SUCCESS;
    }
    NTSTATUS DeviceCreateSymbolicLink(WDFDEVICE device, const std::string& link) override {
        const std::string prefix = "\\DosDevices\\";
        if (!device || !device->control || device->published || link.rfind(prefix, 0) != 0)
            return STATUS_INVALID_PARAMETER;
        if (!m_api->CreateControlDevice) return STATUS_NOT_SUPPORTED;
        const NTSTATUS status =
            m_api->CreateControlDevice(m_api->host, link.substr(prefix.size()).c_str(), &device->hostId);
        if (!NT_SUCCESS(status)) return status;
        std::lock_guard<std::mutex> lock(m_controlMutex);
        device->published = true;
        // Callers can open it from now on; their requests wait for the end of its initialisation.
        m_control = device;
        return STATUS_SUCCESS;
    }
    NTSTATUS IoQueueCreateSequentialDefault(WDFDEVICE device) override {
        if (!device || !device->control) return STATUS_INVALID_PARAMETER;
        // The host hands the driver one request at a time: the queue is sequential.
        std::lock_guard<std::mutex> lock(m_controlMutex);
        device->queue = true;
        return STATUS_SUCCESS;
    }
    void ControlFinishInitializing(WDFDEVICE device) override {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        if (device) device->ready = true;
    }
    void DeviceInitFree(PWDFDEVICE_INIT init) override { delete init; }
    void ObjectDelete(WDFDEVICE device) override {
        if (!device) return;
        if (device->control) {
            std::lock_guard<std::mutex> lock(m_controlMutex);
            if (m_control == device) m_control = nullptr;
            if (device->published) m_api->DeleteControlDevice(m_api->host, device->hostId);
        }
        delete device;
    }

    WDFIOTARGET DeviceGetIoTarget(WDFDEVICE device) override {
        return device && device->lower ? reinterpret_cast<WDFIOTARGET>(device) : nullptr;
    }
    NTSTATUS IoTargetSendIoctlSynchronously(WDFIOTARGET target, uint32_t code, const uint8_t* in, uint32_t inLength,
                                            uint8_t* out, uint32_t outLength, int64_t timeout) override {
        auto* device = reinterpret_cast<WdfDeviceObject*>(target);
        if (!device || !device->lower) return STATUS_NO_SUCH_DEVICE;
        if (code != IOCTL_WINUSB_CONTROL_TRANSFER) return STATUS_INVALID_DEVICE_REQUEST;
        ControlSetup setup;
        if (!DecodeSetup(in, inLength, &setup) || setup.length != outLength || (outLength && !out))
            return STATUS_INVALID_PARAMETER;
        // Relative time-outs only (negative, in 100-ns units); none means no limit.
        const unsigned timeoutMs = timeout < 0 ? static_cast<unsigned>(std::max<int64_t>(1, -timeout / 10000)) : 0;
        const int result = device->lower->controlTransfer(setup.requestType, setup.request, setup.value, setup.index,
                                                          out, setup.length, timeoutMs);
        return StatusOfTransfer(result);
    }

    NTSTATUS ZwOpenEvent(const std::string& name, uint32_t, HANDLE* handle) override {
        const std::string prefix = "\\BaseNamedObjects\\";
        if (name.rfind(prefix, 0) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
        auto event = Platform::sync::Event::OpenNamed(name.substr(prefix.size()));
        if (!event) return STATUS_OBJECT_NAME_NOT_FOUND;
        *handle = event.release();
        return STATUS_SUCCESS;
    }
    void ZwClose(HANDLE handle) override { delete static_cast<Platform::sync::Event*>(handle); }

private:
    struct Known {
        Platform::usb::DeviceInfo info;
        WDFDEVICE device = nullptr;  // the filter device while the filter is on its stack
        uint32_t restarts = 0;
    };

    void PnpLoop() {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        while (!m_stopped) {
            lock.unlock();
            Poll();
            lock.lock();
            m_stopChanged.wait_for(lock, std::chrono::milliseconds(m_pollMs), [this] { return m_stopped; });
        }
    }

    bool Stopping() {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        return m_stopped;
    }

    void Poll() {
        std::vector<Platform::usb::DeviceInfo> devices;
        if (!m_bus->list(devices)) return;  // the bus cannot be read now: nothing changed that we know of
        std::map<std::string, Platform::usb::DeviceInfo> present;
        for (const auto& d : devices) {
            if (!IsPortableDevice(d)) continue;
            const std::string id = Platform::usb::InstanceId(d);
            // A device that a driver package put into another class (WinUSB, say) is no longer a
            // portable device, and the filter is not on its stack.
            const auto node = Platform::devices::FindDeviceNode(id);
            if (node && !node->classGuid.empty() && strcasecmp(node->classGuid.c_str(), GUID_DEVCLASS_WPD) != 0) continue;
            present[id] = d;
        }
        for (auto it = m_known.begin(); it != m_known.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            Detach(it->second);
            Platform::devices::RemoveDeviceNode(it->first);
            it = m_known.erase(it);
        }
        for (const auto& [id, info] : present) {
            if (Stopping()) return;
            auto it = m_known.find(id);
            if (it == m_known.end()) {
                // The stack is made with the filter list as it is when the device arrives; the device's
                // node appears once that is decided.
                const bool listed = FilterListedForClass();
                Known& known = m_known[id];
                known.info = info;
                Record(id, known);
                if (listed) Attach(id, known);
                continue;
            }
            const auto node = Platform::devices::FindDeviceNode(id);
            if (!node) {
                Record(id, it->second);  // our record went missing: the device is still there
            } else if (node->restarts != it->second.restarts) {
                // A restart rebuilds the stack, with the filter list as it is now.
                it->second.restarts = node->restarts;
                Detach(it->second);
                if (FilterListedForClass()) Attach(id, it->second);
            }
        }
    }

    void Record(const std::string& id, const Known& known) {
        Platform::devices::DeviceNode node;
        node.instanceId = id;
        node.hardwareIds = {Platform::usb::HardwareId(known.info)};
        node.description = known.info.product.empty() ? "Portable Device" : known.info.product;
        node.classGuid = GUID_DEVCLASS_WPD;
        node.restarts = known.restarts;
        Platform::devices::AddDeviceNode(node);
    }

    void Attach(const std::string& id, Known& known) {
        WdfDeviceInitObject init;
        init.info = known.info;
        init.instanceId = id;
        m_created = nullptr;
        const NTSTATUS status = m_driver.IvraWpdFilterEvtDeviceAdd(&init);
        WDFDEVICE created = m_created;
        if (!NT_SUCCESS(status)) {
            // The framework deletes a device whose add failed; its clean-up runs first.
            if (created) {
                m_driver.IvraWpdFilterEvtDeviceCleanup(created);
                delete created;
            }
            m_api->Trace(m_api->host, ("the filter's add of " + id + " failed").c_str());
            return;
        }
        known.device = created;
        m_driver.IvraWpdFilterEvtDeviceD0Entry(created, kPowerDeviceD3);
    }

    void Detach(Known& known) {
        if (!known.device) return;
        m_driver.IvraWpdFilterEvtDeviceCleanup(known.device);
        delete known.device;
        known.device = nullptr;
    }

    const IvraDevHostApi* m_api;
    Platform::usb::Backend* m_bus;
    const uint32_t m_pollMs;
    IvraWpdFilterDriver m_driver{*this};
    std::map<std::string, Known> m_known;  // the portable devices on the bus, by instance id (PnP thread)
    WDFDEVICE m_created = nullptr;         // the device of the add under way (PnP thread)

    std::mutex m_controlMutex;  // the published control device
    WDFDEVICE m_control = nullptr;

    std::mutex m_stopMutex;
    std::condition_variable m_stopChanged;
    bool m_stopped = false;
    std::thread m_thread;
};

uint32_t Control(void* context, uint32_t interfaceId, uint32_t code, const void*, uint32_t inSize, void*,
                 uint32_t outSize, uint32_t* bytes) {
    return static_cast<HostFramework*>(context)->Dispatch(interfaceId, code, inSize, outSize, bytes);
}

void Unload(void* context) { delete static_cast<HostFramework*>(context); }

}  // namespace

bool IsPortableDevice(const Platform::usb::DeviceInfo& d) {
    if (IsAccessoryMode(d)) return false;
    for (const auto& i : d.interfaces) {
        if (i == Platform::usb::InterfaceClass{0x06, 0x01, 0x01}) return true;  // still image: PTP and MTP
        if (i == Platform::usb::InterfaceClass{0xFF, 0xFF, 0x00}) return true;  // Android's media transfer
    }
    return false;
}

uint32_t StartWpdFilter(const IvraDevHostApi* api, IvraDriverOps* ops, Platform::usb::Backend* bus) {
    if (!api || !ops || api->version < 2 || !api->CreateControlDevice || !api->DeleteControlDevice)
        return STATUS_NOT_SUPPORTED;
    if (!bus) return STATUS_NO_SUCH_DEVICE;
    uint32_t pollMs = 1000;
    if (const char* p = api->Parameter(api->host, "device-poll-ms"))
        pollMs = static_cast<uint32_t>(std::clamp(strtol(p, nullptr, 10), 10L, 60000L));
    auto* framework = new HostFramework(api, bus, pollMs);
    const NTSTATUS status = framework->Start();
    if (!NT_SUCCESS(status)) {
        delete framework;
        return status;
    }
    ops->context = framework;
    ops->DeviceControl = Control;
    ops->Unload = Unload;
    return 0;
}

}  // namespace IvraWpdFilter
