#include "IvraWPDFilter/IvraWPDFilter.h"

#include <algorithm>
#include <cstring>

namespace IvraWpdFilter {

const std::array<std::array<char, kIdentitySlotSize>, 6>& AccessoryIdentity() {
    static const auto slots = [] {
        const char* strings[6] = {"Ivra Display", "Ivra Display", "Ivra Display connection", "1.0",
                                  "https://ivra.zaltor.example/", "3838"};
        std::array<std::array<char, kIdentitySlotSize>, 6> out{};
        for (size_t i = 0; i < 6; ++i) std::strncpy(out[i].data(), strings[i], kIdentitySlotSize - 2);
        return out;
    }();
    return slots;
}

std::array<uint8_t, kControlTransferSetupSize> EncodeSetup(const ControlSetup& s) {
    return {0x00,
            s.requestType,
            s.request,
            static_cast<uint8_t>(s.value),
            static_cast<uint8_t>(s.value >> 8),
            static_cast<uint8_t>(s.index),
            static_cast<uint8_t>(s.index >> 8),
            static_cast<uint8_t>(s.length),
            static_cast<uint8_t>(s.length >> 8)};
}

bool DecodeSetup(const uint8_t* r, size_t size, ControlSetup* s) {
    if (!r || size != kControlTransferSetupSize || r[0] != 0) return false;
    s->requestType = r[1];
    s->request = r[2];
    s->value = static_cast<uint16_t>(r[3] | (r[4] << 8));
    s->index = static_cast<uint16_t>(r[5] | (r[6] << 8));
    s->length = static_cast<uint16_t>(r[7] | (r[8] << 8));
    return true;
}

NTSTATUS IvraWpdFilterDriver::DriverEntry() {
    // The collection and its lock live with the driver object; nothing here can fail.
    std::lock_guard<std::mutex> lock(m_filterDevicesLock);
    m_filterDevices.clear();
    m_controlDevice = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS IvraWpdFilterDriver::IvraWpdFilterEvtDeviceAdd(PWDFDEVICE_INIT init) {
    FilterDeviceConfig config;
    config.filter = true;
    config.deviceType = FILE_DEVICE_UNKNOWN;
    config.d0EntryCallback = true;
    config.cleanupCallback = true;
    WDFDEVICE device = nullptr;
    NTSTATUS status = m_framework.DeviceCreate(init, config, &device);
    if (!NT_SUCCESS(status)) return status;

    DeviceContext* context = m_framework.GetContext(device);
    if (!context) return STATUS_INTERNAL_ERROR;
    context->InstanceId.reset();

    std::string instanceId;
    uint32_t type = 0;
    status = m_framework.QueryInstanceId(device, &instanceId, &type);
    if (!NT_SUCCESS(status)) return status;
    if (type != DEVPROP_TYPE_STRING) return STATUS_INTERNAL_ERROR;
    context->InstanceId = std::move(instanceId);

    // No queue of its own: every request of the device goes on to the driver below.
    return IvraWpdFilterAddToCollection(device);
}

NTSTATUS IvraWpdFilterDriver::IvraWpdFilterAddToCollection(WDFDEVICE device) {
    std::lock_guard<std::mutex> lock(m_filterDevicesLock);
    m_filterDevices.push_back(device);
    if (m_filterDevices.size() == 1) return IvraWpdFilterCreateControlDevice(device);
    return STATUS_SUCCESS;
}

NTSTATUS IvraWpdFilterDriver::IvraWpdFilterCreateControlDevice(WDFDEVICE) {
    PWDFDEVICE_INIT init = m_framework.ControlDeviceInitAllocate(kControlDeviceSddl);
    if (!init) return STATUS_INTERNAL_ERROR;
    m_framework.DeviceInitSetExclusive(init, false);
    WDFDEVICE control = nullptr;
    NTSTATUS status = m_framework.DeviceInitAssignName(init, kControlDeviceName);
    if (NT_SUCCESS(status)) status = m_framework.ControlDeviceCreate(&init, &control);
    if (NT_SUCCESS(status)) status = m_framework.DeviceCreateSymbolicLink(control, kControlDeviceLink);
    if (NT_SUCCESS(status)) status = m_framework.IoQueueCreateSequentialDefault(control);
    if (!NT_SUCCESS(status)) {
        if (init) m_framework.DeviceInitFree(init);
        if (control) m_framework.ObjectDelete(control);
        return status;
    }
    m_framework.ControlFinishInitializing(control);
    m_controlDevice = control;
    return STATUS_SUCCESS;
}

void IvraWpdFilterDriver::IvraWpdFilterDeleteControlDevice() {
    if (m_controlDevice) {
        m_framework.ObjectDelete(m_controlDevice);
        m_controlDevice = nullptr;
    }
}

void IvraWpdFilterDriver::IvraWpdFilterEvtDeviceCleanup(WDFDEVICE device) {
    // Locks are always taken in this order: the collection's, then a device's switch lock.
    std::lock_guard<std::mutex> lock(m_filterDevicesLock);
    if (DeviceContext* context = m_framework.GetContext(device)) {
        std::lock_guard<std::mutex> switching(context->SwitchLock);
        context->InstanceId.reset();
    }
    // The device leaves the collection first, and the control device goes when no device is left. A
    // device whose add failed before it joined the collection thus never takes the control device of
    // the devices that are still filtered.
    m_filterDevices.erase(std::remove(m_filterDevices.begin(), m_filterDevices.end(), device), m_filterDevices.end());
    if (m_filterDevices.empty()) IvraWpdFilterDeleteControlDevice();
}

NTSTATUS IvraWpdFilterDriver::IvraWpdFilterEvtDeviceD0Entry(WDFDEVICE device, uint32_t) {
    if (IvraWpdFilterIsAoapEnabled()) SwitchToAccessoryMode(device);
    return STATUS_SUCCESS;
}

bool IvraWpdFilterDriver::IvraWpdFilterIsAoapEnabled() {
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(m_framework.ZwOpenEvent(kEnableEventKernelName, EVENT_QUERY_STATE, &handle))) return false;
    m_framework.ZwClose(handle);
    return true;
}

NTSTATUS IvraWpdFilterDriver::IvraWpdFilterEvtIoDeviceControl(size_t, size_t, uint32_t controlCode) {
    if (controlCode == IOCTL_WPDFILTER_ENABLE_AOAP) return IvraWpdFilterSwitchAllDevices();
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS IvraWpdFilterDriver::IvraWpdFilterSwitchAllDevices() {
    // The lock is held for the whole walk, transfers included: a device add or clean-up waits meanwhile.
    std::lock_guard<std::mutex> lock(m_filterDevicesLock);
    for (size_t i = 0; i < m_filterDevices.size(); ++i) {
        DeviceContext* context = m_framework.GetContext(m_filterDevices[i]);
        if (context && context->InstanceId) SwitchToAccessoryMode(m_filterDevices[i]);
    }
    return STATUS_SUCCESS;
}

NTSTATUS IvraWpdFilterDriver::SendControlTransfer(WDFIOTARGET target, const ControlSetup& setup, uint8_t* data) {
    const auto record = EncodeSetup(setup);
    return m_framework.IoTargetSendIoctlSynchronously(target, IOCTL_WINUSB_CONTROL_TRANSFER, record.data(),
                                                      static_cast<uint32_t>(record.size()),
                                                      setup.length ? data : nullptr, setup.length, kTransferTimeout);
}

void IvraWpdFilterDriver::SwitchToAccessoryMode(WDFDEVICE device) {
    DeviceContext* context = m_framework.GetContext(device);
    std::unique_lock<std::mutex> switching;
    if (context) switching = std::unique_lock<std::mutex>(context->SwitchLock);
    WDFIOTARGET target = m_framework.DeviceGetIoTarget(device);
    if (!target) return;

    uint8_t version[2] = {0xFF, 0xFF};
    if (!NT_SUCCESS(SendControlTransfer(target, {kRequestTypeIn, AOA_GET_PROTOCOL, 0, 0, 2}, version))) return;
    const uint16_t protocol = static_cast<uint16_t>(version[0] | (version[1] << 8));
    if (protocol == 0 || protocol > kMaxAccessoryProtocol) return;

    const auto& identity = AccessoryIdentity();
    for (uint16_t index = 0; index < identity.size(); ++index) {
        std::array<char, kIdentitySlotSize> slot = identity[index];
        const uint16_t length = static_cast<uint16_t>(strnlen(slot.data(), kIdentitySlotSize - 1) + 1);
        // A refused string does not stop the others.
        SendControlTransfer(target, {kRequestTypeOut, AOA_SEND_STRING, 0, index, length},
                            reinterpret_cast<uint8_t*>(slot.data()));
    }
    SendControlTransfer(target, {kRequestTypeOut, AOA_START, 0, 0, 0}, nullptr);
}

std::vector<WDFDEVICE> IvraWpdFilterDriver::FilterDevices() {
    std::lock_guard<std::mutex> lock(m_filterDevicesLock);
    return m_filterDevices;
}

WDFDEVICE IvraWpdFilterDriver::ControlDevice() {
    std::lock_guard<std::mutex> lock(m_filterDevicesLock);
    return m_controlDevice;
}

}  // namespace IvraWpdFilter
