// The Android accessory link (log tag "IvraUSB"): it asks Android phones to restart as an accessory (the
// Android Open Accessory requests 51, 52 and 53), opens the first accessory-mode device and moves the
// direct-mode packets over its two bulk pipes. On this system the switch is made from user space through
// libusb, and only to candidate devices: known Android vendor ids, or devices bound to the legacy libusbK
// driver; no filter driver takes part. A kernel driver on the accessory's interface is detached while the
// link holds it.
#pragma once

#include "Platform/usb/usb.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IvraUSB final : public IvraUSBInterface {
public:
    // The machine's bus unless a back-end is given (tests give a fake one).
    explicit IvraUSB(Platform::usb::Backend* backend = nullptr);
    ~IvraUSB() override;

    void setAOAPEnabled(bool enabled) override;
    bool findAccessory() override;
    bool accessorySeen() override { return m_accessorySeen.load(); }

    // Bytes read, 0 on a time-out (500 ms), -1 on failure. Not locked: one reader.
    int receiveData(uint8_t* buffer, int count);
    void flushRead();
    // Writes everything in pieces of at most 16,384 bytes; the count or -1.
    int sendData(const uint8_t* buffer, int count);
    void closeDevice();
    bool isOpen();

    static bool isAccessoryId(uint16_t vendorId, uint16_t productId);
    static bool isAndroidVendor(uint16_t vendorId);
    static const std::vector<std::string>& identificationStrings();

private:
    bool openDevice(const Platform::usb::DeviceInfo& device);
    void switchToAccessoryMode(const Platform::usb::DeviceInfo& device);

    Platform::usb::Backend* m_backend;
    std::mutex m_lock;  // the device and the writes
    std::shared_ptr<Platform::usb::DeviceHandle> m_device;
    uint8_t m_inPipe = 0, m_outPipe = 0;
    std::atomic<bool> m_accessorySeen{false};
    std::atomic<bool> m_switchEnabled{false};
};
