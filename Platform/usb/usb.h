// USB devices through libusb-1.0: the list of attached devices with their ids and bound kernel driver,
// control and bulk transfers on an opened device. A back-end interface lets tests put a fake bus in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::usb {

// Results, numbered as libusb numbers them.
constexpr int kSuccess = 0;
constexpr int kErrorIo = -1;
constexpr int kErrorNotFound = -5;
constexpr int kErrorTimeout = -7;
constexpr int kErrorOverflow = -8;  // the device sent more than the transfer could take; that data is lost
constexpr int kErrorNotSupported = -12;

// Class, subclass and protocol of one interface.
struct InterfaceClass {
    uint8_t cls = 0, subclass = 0, protocol = 0;
    bool operator==(const InterfaceClass&) const = default;
};

struct DeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string driver;  // the kernel driver bound to interface 0, empty when none
    uint8_t deviceClass = 0;
    std::vector<InterfaceClass> interfaces;  // of the active configuration
    std::string portPath;      // "bus-port[.port...]", empty when unknown
    std::string manufacturer;  // the device's strings, empty when it has none
    std::string product;
    std::string serial;
};

// The ids of a device as the device manager names it: "USB\VID_18D1&PID_4EE1" and the instance id
// "USB\VID_18D1&PID_4EE1\<serial>" (the port path for a device without a usable serial number).
std::string HardwareId(const DeviceInfo& device);
std::string InstanceId(const DeviceInfo& device);

struct Endpoint {
    uint8_t address = 0;     // bit 7 set: IN
    uint8_t attributes = 0;  // bits 0-1: 2 bulk
    uint16_t maxPacketSize = 0;  // the largest packet the endpoint moves (0: not told)
};

class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    // Asks the kernel driver of an interface to step aside while it is claimed.
    virtual int setAutoDetachKernelDriver(bool on) = 0;
    virtual int claimInterface(int number) = 0;
    // The endpoints of alternate setting 0 of interface 0.
    virtual std::vector<Endpoint> endpoints() = 0;
    // Bytes moved (>= 0) or an error.
    virtual int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                                uint16_t length, unsigned timeoutMs) = 0;
    // kSuccess with *transferred set, or an error (kErrorTimeout with what moved before it). An IN transfer
    // ends at a short packet or when `length` is full; a packet longer than the room left is kErrorOverflow.
    virtual int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // The attached devices; false when the bus cannot be listed.
    virtual bool list(std::vector<DeviceInfo>& devices) = 0;
    // Opens a listed device; null (and *error) when it cannot be opened.
    virtual std::unique_ptr<DeviceHandle> open(const DeviceInfo& device, int* error) = 0;
};

// The machine's bus through libusb (initialised on first use; null when libusb cannot start).
Backend* LibusbBackend();

}  // namespace Platform::usb
