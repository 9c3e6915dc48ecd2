// The Android accessory link (log tag "IvraUSB"): it asks Android phones to restart as an accessory (the
// Android Open Accessory requests 51, 52 and 53), opens the first accessory-mode device and moves the
// direct-mode packets over its two bulk pipes. On this system the switch is made from user space through
// libusb, and only to candidate devices: known Android vendor ids, or devices bound to the legacy libusbK
// driver; while switching is on it also tells the portable-device filter, which switches the phones below
// it (its enable event exists meanwhile, and its control code is sent once at the start). A kernel driver on the accessory's interface is detached while the
// link holds it.
#pragma once

#include "Platform/sync/sync.h"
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

    // Reads exactly `count` bytes: `count`, or 0 when the pipe stays silent for a time-out (500 ms) before
    // they are all in, or -1 on failure. The pipe is read in whole packets into a buffer kept between calls,
    // so a packet that carries more than one read asks for (a header and its payload) loses nothing: what a
    // call does not take, and what an incomplete call had read, is handed to the next call. One reader.
    int receiveData(uint8_t* buffer, int count);
    // Drops what the pipe and the kept buffer hold (the stream is out of step).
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
    // The size of the next IN transfer for `wanted` more bytes: whole packets, at most the read buffer.
    static int transferSize(size_t wanted, size_t packetSize);
    void switchToAccessoryMode(const Platform::usb::DeviceInfo& device);

    Platform::usb::Backend* m_backend;
    std::mutex m_lock;  // the device and the writes
    std::shared_ptr<Platform::usb::DeviceHandle> m_device;
    uint8_t m_inPipe = 0, m_outPipe = 0;
    uint16_t m_inPacketSize = 512;
    uint64_t m_opened = 0;  // counts the opens, so the reader drops bytes of an earlier device
    // The reader's side (receiveData and flushRead only): bytes read off the pipe and not handed out yet.
    std::vector<uint8_t> m_kept;
    size_t m_keptStart = 0;
    uint64_t m_keptOpen = 0;
    std::atomic<bool> m_accessorySeen{false};
    std::atomic<bool> m_switchEnabled{false};
    std::mutex m_filterLock;  // the filter's enable event
    std::unique_ptr<Platform::sync::Event> m_filterEvent;
};
