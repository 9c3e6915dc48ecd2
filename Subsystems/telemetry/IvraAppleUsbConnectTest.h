// The USB multiplexer connection test of the diagnostics report: it asks the multiplexer (usbmuxd's
// socket, or its TCP form) for its devices, listens for the first device announcement, and tries the
// companion app's port on each device found, recording every step and answer as entries. It has its own
// packets and sockets and writes nothing to the program log.
#pragma once

#include "Subsystems/telemetry/IvraDiagnosticText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Diagnostics {

// Where the test finds the multiplexer: "unix:/path" or "host:port" (IPv4).
struct MuxTestOptions {
    std::string address = "unix:/var/run/usbmuxd";
    int timeoutMs = 1000;  // of every send and receive
};

// Answers longer than this are not read (a device list is a few kilobytes).
constexpr uint32_t kMaxMuxAnswerBytes = 1u << 20;

// The request bodies (XML property lists with "\r\n" line ends) and a whole packet.
std::string MuxListDevicesBody();
std::string MuxListenBody();
std::string MuxConnectBody(uint32_t deviceId);
std::vector<uint8_t> MuxPacket(const std::string& body);

// What the test reads out of answers, by text search.
bool MuxAnswerSucceeded(const std::string& answer);
std::vector<int32_t> MuxDeviceIds(const std::string& listAnswer);
// The number after the first decimal digit following the key ("<key>DeviceID</key>"); 0 when absent.
int64_t MuxNumberAfter(const std::string& text, const std::string& key);

// The announced body length of a packet header (16 bytes): its first field as a signed number less 16,
// never below 0.
int64_t MuxAnnouncedBodyLength(const uint8_t header[16]);

bool RunAppleUsbConnectTest(DiagnosticEntryList& entries, const MuxTestOptions& options = {});
std::wstring FormatAppleUsbConnectTestResults(const DiagnosticEntryList& entries);

// The steps, each appending to the list.
bool TestMuxListDevices(DiagnosticEntryList& entries, const MuxTestOptions& options, std::vector<int32_t>& ids);
bool TestMuxListen(DiagnosticEntryList& entries, const MuxTestOptions& options, int32_t& id);
bool TestMuxConnect(DiagnosticEntryList& entries, const MuxTestOptions& options, uint32_t id);
// The body of one answer as text without its zero bytes; empty when none came.
std::string ReceiveMuxPacket(DiagnosticEntryList& entries, int socket, int timeoutMs);

}  // namespace Ivra::Diagnostics
