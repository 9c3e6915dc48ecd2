#include "Subsystems/sessions/direct/IvraUSB.h"

#include "Platform/devices/devices.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

const Ivra::Logger::UnitLog kLog(L"IvraUSB");
constexpr unsigned kPipeTimeoutMs = 500;
constexpr unsigned kControlTimeoutMs = 300;
constexpr int kMaxWrite = 16384;
// The longest IN transfer (rounded up to whole packets of the pipe).
constexpr size_t kReadChunk = 16384;
// The portable-device filter: it switches phones below it while this event exists, and all of them at
// once on this control code sent to its control device.
constexpr const char* kFilterEnableEvent = "Global\\IvraDisplayEnableAOAP";
constexpr const char* kFilterControlDevice = "\\\\.\\IvraDisplayWpdFilter";
constexpr uint32_t kFilterEnableCode = 0x22A000;

}  // namespace

IvraUSB::IvraUSB(Platform::usb::Backend* backend) : m_backend(backend ? backend : Platform::usb::LibusbBackend()) {
    if (!m_backend) kLog.Normal("libusb_init failed: %d", -99);
}

IvraUSB::~IvraUSB() { closeDevice(); }

bool IvraUSB::isAccessoryId(uint16_t vendorId, uint16_t productId) {
    return vendorId == 0x18D1 &&
           (productId == 0x2D00 || productId == 0x2D01 || productId == 0x2D04 || productId == 0x2D05);
}

bool IvraUSB::isAndroidVendor(uint16_t vendorId) {
    // Makers of Android phones and tablets.
    static const uint16_t vendors[] = {0x18D1, 0x04E8, 0x22B8, 0x0BB4, 0x12D1, 0x2717, 0x05C6, 0x1004, 0x0FCE,
                                       0x2A70, 0x19D2, 0x17EF, 0x0B05, 0x2B4C, 0x1EBF, 0x0E8D, 0x22D9, 0x054C};
    for (uint16_t v : vendors)
        if (v == vendorId) return true;
    return false;
}

const std::vector<std::string>& IvraUSB::identificationStrings() {
    static const std::vector<std::string> strings = {"Ivra Display", "Ivra Display", "Ivra Display connection", "1.0",
                                                     "https://ivra.zaltor.example/", "3838"};
    return strings;
}

void IvraUSB::setAOAPEnabled(bool enabled) {
    m_switchEnabled = enabled;
    std::lock_guard<std::mutex> lock(m_filterLock);
    if (!enabled) {
        m_filterEvent.reset();
        return;
    }
    if (m_filterEvent) return;
    int error = 0;
    m_filterEvent = Platform::sync::Event::CreateNamed(kFilterEnableEvent, false, false, nullptr, &error);
    if (!m_filterEvent) {
        kLog.Normal("Failed to create WPF filter enable event with error 0x%x", error);
        return;
    }
    // The event stays while switching is on: the filter tests that it exists. The code switches the
    // phones the filter holds already.
    std::unique_ptr<Platform::devices::DeviceHandle> control = Platform::devices::DeviceHandle::Open(
        Platform::devices::DosDevicePath(kFilterControlDevice),
        Platform::devices::kGenericRead | Platform::devices::kGenericWrite, &error);
    if (!control) {
        kLog.Normal("Failed to open WPD filter sideband device with error 0x%x", error);
        return;
    }
    uint32_t bytes = 0;
    if (!control->IoControl(kFilterEnableCode, nullptr, 0, nullptr, 0, &bytes, &error))
        kLog.Normal("Failed to send WPD filter IOCTL with error 0x%x", error);
}

bool IvraUSB::isOpen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_device != nullptr;
}

void IvraUSB::switchToAccessoryMode(const Platform::usb::DeviceInfo& d) {
    kLog.Detailed("Attempting to switch Android USB device %04x:%04x", d.vendorId, d.productId);
    int error = 0;
    std::unique_ptr<Platform::usb::DeviceHandle> handle = m_backend->open(d, &error);
    if (!handle) {
        kLog.Detailed("libusb_open failed: %d", error);
        return;
    }
    uint8_t version[2] = {};
    const int got = handle->controlTransfer(0xC0, 51, 0, 0, version, 2, kControlTimeoutMs);
    if (got < 0) {
        kLog.Detailed("Failed to send libusbK AOAP switch packet 51: %d", got);
        return;
    }
    const int protocol = version[0] | version[1] << 8;
    if (got != 2 || (protocol != 1 && protocol != 2)) {
        kLog.Detailed("libusbK AOAP switch packet 51 unexpected response: %d", protocol);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto& strings = identificationStrings();
    for (size_t i = 0; i < strings.size(); ++i) {
        std::string s = strings[i];
        const int r = handle->controlTransfer(0x40, 52, 0, uint16_t(i), reinterpret_cast<uint8_t*>(s.data()),
                                              uint16_t(s.size() + 1), kControlTimeoutMs);
        if (r < 0) {
            kLog.Detailed("Failed to send libusbK AOAP string %zu: %d", i, r);
            return;
        }
    }
    const int r = handle->controlTransfer(0x40, 53, 0, 0, nullptr, 0, kControlTimeoutMs);
    if (r < 0) kLog.Detailed("Failed to send libusbK AOAP switch packet 53: %d", r);
}

bool IvraUSB::openDevice(const Platform::usb::DeviceInfo& d) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_device) {
            kLog.Normal("openDevice called when device != NULL!");
            return false;
        }
    }
    int error = 0;
    std::shared_ptr<Platform::usb::DeviceHandle> handle = m_backend->open(d, &error);
    bool ok = false;
    uint8_t in = 0, out = 0;
    uint16_t inPacket = 0;
    if (!handle) {
        kLog.Normal("libusb_open failed: %d", error);
    } else {
        const int detach = handle->setAutoDetachKernelDriver(true);
        if (detach != 0 && detach != Platform::usb::kErrorNotSupported)
            kLog.Normal("libusb_set_auto_detach_kernel_driver failed: %d", detach);
        const int claim = handle->claimInterface(0);
        if (claim != 0) {
            kLog.Normal("libusb_claim_interface failed: %d", claim);
        } else {
            for (const Platform::usb::Endpoint& e : handle->endpoints()) {
                if ((e.attributes & 3) != 2) continue;
                if ((e.address & 0x80) && !in) {
                    in = e.address;
                    inPacket = e.maxPacketSize;
                }
                if (!(e.address & 0x80) && !out) out = e.address;
            }
            ok = in && out;
            if (!ok) kLog.Normal("The accessory %04x:%04x has no pair of bulk pipes.", d.vendorId, d.productId);
        }
    }
    if (ok) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_device = handle;
        m_inPipe = in;
        m_outPipe = out;
        // A pipe that does not tell its packet size gets the largest a high-speed bulk pipe has.
        m_inPacketSize = inPacket ? inPacket : 512;
        ++m_opened;
        return true;
    }
    kLog.Normal("Found AOA device. (vid=%x, pid=%x)", d.vendorId, d.productId);
    m_accessorySeen = true;
    return false;
}

bool IvraUSB::findAccessory() {
    m_accessorySeen = false;
    if (isOpen()) return true;
    if (!m_backend) return false;
    std::vector<Platform::usb::DeviceInfo> devices;
    if (!m_backend->list(devices)) return false;
    if (m_switchEnabled.load()) {
        for (const auto& d : devices) {
            if (isAccessoryId(d.vendorId, d.productId)) continue;
            if (isAndroidVendor(d.vendorId) || d.driver == "libusbK") switchToAccessoryMode(d);
        }
    }
    for (const auto& d : devices) {
        if (!isAccessoryId(d.vendorId, d.productId)) continue;
        if (openDevice(d)) break;
    }
    return isOpen();
}

int IvraUSB::transferSize(size_t wanted, size_t packet) {
    const size_t chunk = (kReadChunk + packet - 1) / packet * packet;
    const size_t whole = (wanted + packet - 1) / packet * packet;
    return static_cast<int>(std::min(chunk, std::max(whole, packet)));
}

int IvraUSB::receiveData(uint8_t* buffer, int count) {
    std::shared_ptr<Platform::usb::DeviceHandle> device;
    uint8_t pipe;
    uint64_t opened;
    size_t packet;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        device = m_device;
        pipe = m_inPipe;
        opened = m_opened;
        packet = m_inPacketSize;
    }
    if (!device) {
        kLog.Normal("receiveData called when usb == NULL!");
        return -1;
    }
    if (m_keptOpen != opened) {
        m_kept.clear();
        m_keptStart = 0;
        m_keptOpen = opened;
    }
    if (count <= 0) return 0;
    const size_t wanted = static_cast<size_t>(count);
    size_t done = 0;
    int result = 0;
    for (;;) {
        const size_t available = m_kept.size() - m_keptStart;
        const size_t take = std::min(available, wanted - done);
        if (take) std::memcpy(buffer + done, m_kept.data() + m_keptStart, take);
        done += take;
        m_keptStart += take;
        if (m_keptStart == m_kept.size()) {
            m_kept.clear();
            m_keptStart = 0;
        }
        if (done == wanted) return count;
        // The buffer is empty here: the next transfer fills it from the start, in whole packets, so no
        // packet of the device is ever longer than the room it lands in.
        const int size = transferSize(wanted - done, packet);
        m_kept.resize(static_cast<size_t>(size));
        int transferred = 0;
        const int r = device->bulkTransfer(pipe, m_kept.data(), size, &transferred, kPipeTimeoutMs);
        m_kept.resize(static_cast<size_t>(std::clamp(transferred, 0, size)));
        if (transferred > 0 && (r == 0 || r == Platform::usb::kErrorTimeout)) continue;
        if (r != 0 && r != Platform::usb::kErrorTimeout) {
            kLog.Normal("WinUsb_ReadPipe failed, gle=0x%x", static_cast<unsigned>(-r));
            result = -1;
        }
        break;
    }
    // Incomplete: what this call had read goes back in front of what is kept, for the next call.
    m_kept.insert(m_kept.begin(), buffer, buffer + done);
    return result;
}

void IvraUSB::flushRead() {
    m_kept.clear();
    m_keptStart = 0;
    std::shared_ptr<Platform::usb::DeviceHandle> device;
    uint8_t pipe;
    size_t packet;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        device = m_device;
        pipe = m_inPipe;
        packet = m_inPacketSize;
    }
    if (!device) {
        kLog.Normal("flushRead called when usb == NULL!");
        return;
    }
    // What waits in the IN pipe is read and dropped.
    std::vector<uint8_t> scratch(static_cast<size_t>(transferSize(kReadChunk, packet)));
    int transferred = 0;
    for (int i = 0; i < 64; ++i) {
        if (device->bulkTransfer(pipe, scratch.data(), static_cast<int>(scratch.size()), &transferred, 1) != 0 ||
            transferred == 0)
            break;
    }
}

int IvraUSB::sendData(const uint8_t* buffer, int count) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_device) {
        kLog.Normal("sendData called when usb == NULL!");
        return -1;
    }
    int done = 0;
    while (done < count) {
        const int piece = std::min(kMaxWrite, count - done);
        int transferred = 0;
        const int r = m_device->bulkTransfer(m_outPipe, const_cast<uint8_t*>(buffer) + done, piece, &transferred,
                                             kPipeTimeoutMs);
        if (r != 0 || transferred <= 0) {
            kLog.Detailed("WinUsb_WritePipe failed, gle=0x%x", static_cast<unsigned>(-r));
            return -1;
        }
        done += transferred;
    }
    return count;
}

void IvraUSB::closeDevice() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_device.reset();
    m_inPipe = m_outPipe = 0;
}
