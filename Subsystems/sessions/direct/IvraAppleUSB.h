// The client of the USB multiplexer that reaches Apple devices (log tag "appleusb"): it lists the attached
// devices and asks each USB-attached one in turn for a connection to device port 3838, where the companion
// app listens. The socket of the first device that accepts carries the app's byte stream. Stateless: each
// call opens its own sockets.
//
// The multiplexer's address is a setting: "unix:/var/run/usbmuxd" (the default, the multiplexer daemon of
// this system) or "host:port" (for example "127.0.0.1:27015"). A UNIX socket is trusted only when the peer
// behind it runs as root (checked on the connection); the TCP form is used only when the user set it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace IvraAppleUSB {

inline constexpr const char* kDefaultMuxAddress = "unix:/var/run/usbmuxd";
// The longest multiplexer packet read (a device list is a few kilobytes).
inline constexpr uint32_t kMaxMuxPacketLength = 256 * 1024;
// Send and receive time-out of a multiplexer connection.
inline constexpr int kMuxTimeoutMs = 3000;

void SetMuxAddress(const std::string& address);
std::string MuxAddress();

// The multiplexer packet: header (LE length, 1, 8, 0) and the property list.
std::vector<uint8_t> BuildPacket(const std::string& plist);
std::string BuildListDevicesPlist();
std::string BuildConnectPlist(int32_t deviceId);
// The USB devices' ids of a ListDevices reply, in reply order.
std::vector<int32_t> ParseListDevices(const std::string& reply);
}  // namespace IvraAppleUSB

// The operations of the client.
int AttemptAppleUSBConnection();
int AttemptAppleListDevicesAndConnect();
bool SendListDevicesPacket(int socket);
std::vector<int32_t> ReceiveListDevices(int socket);
int ConnectToDevice(int32_t deviceId);
std::string ReceiveDictionary(int socket);
bool CheckPlistResult(const std::string& reply, const char* messageName);
std::string ReceiveMuxBytes(int socket, size_t count);
void CloseMuxSocket(int socket);
