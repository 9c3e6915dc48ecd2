// Small device helpers: rounding of frame sizes, companion-device model-code tests and the count of
// Apple USB devices. The millisecond clock GetTimeMs is in Ivra_Time.h.
#pragma once

#include <cstdint>
#include <string>

// The value plus its lowest bit: an odd number goes up by one.
int RoundUpToEven(int value);
// The next multiple of step at or above value; the value itself when step is 0.
int RoundUpToMultiple(int value, int step);

// Model codes above 2048 carry a flag of 2048 that the tests remove first.
bool IsDeviceModelCode31To34(int modelCode);
bool IsDeviceModelCode33To34(int modelCode);
bool IsDeviceModelCode23To26(int modelCode);
bool IsDeviceModelCodeNot3_4_11_12(int modelCode);
bool IsDeviceModelCodeOutsideGroups(int modelCode);
bool IsDeviceModelCode3_4_11_12OrListedProduct(uint16_t usbProductId, int modelCode);

// The present USB devices whose instance id ("USB\VID_xxxx&PID_xxxx\serial") contains "VID_05AC",
// read from the USB device tree (default /sys/bus/usb/devices).
uint32_t numberOfAppleDevicePluggedIn(const std::string& usbDeviceTree = "/sys/bus/usb/devices");
bool IsAppleDevicePluggedIn();
