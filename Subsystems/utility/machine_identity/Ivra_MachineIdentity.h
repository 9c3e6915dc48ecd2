// The PC's identity for the account service and the stream protocol, and the analytics identity.
//
// The machine identity is always the account-password hash of a source text (the machine GUID of the
// registry, or a random UUID text), never the source itself. Both identities live in the main settings
// store handed in (the engine's).
#pragma once

#include <cstdint>
#include <string>

class IvraSettingsStore;

void SaveMachineID(IvraSettingsStore& settings, const std::string& identity);
std::string LoadMachineID(IvraSettingsStore& settings);
// The identity derived from "MachineGuid" under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography, or "".
std::string GetRegistryMachineGuid();
std::string GenerateRandomMachineID();

std::wstring CreateAnalyticsID();
void SaveAnalyticsID(IvraSettingsStore& settings, const std::wstring& identity);
std::wstring LoadAnalyticsID(IvraSettingsStore& settings);

// The source text of a random identity: "%08X-%04X-%04X-%16llX" of the UUID's fields, the last eight
// bytes read as one little-endian 64-bit number and padded with blanks.
std::string FormatMachineIdSource(const uint8_t uuid[16]);
