// A stand-in for the virtual bus driver in tests: it registers the bus interface, keeps the children
// that are plugged in, refuses what the bus driver refuses, and appends every request it receives to
// the file named by its "record" parameter, one line each: the control code and the input in hex.
#include "Platform/devices/devhost/driver_abi.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010u;

struct Bus {
    const IvraDevHostApi* api = nullptr;
    std::string recordPath;
    std::map<uint32_t, std::string> children;  // serial number -> hardware id
};

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void Record(Bus* bus, uint32_t code, const uint8_t* in, uint32_t size) {
    if (bus->recordPath.empty()) return;
    FILE* f = fopen(bus->recordPath.c_str(), "a");
    if (!f) return;
    fprintf(f, "%08X ", code);
    for (uint32_t i = 0; i < size; ++i) fprintf(f, "%02X", in[i]);
    fputc('\n', f);
    fclose(f);
}

std::string Suffix(uint32_t serial) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02u", serial);
    return buf;
}

uint32_t PlugIn(Bus* bus, const uint8_t* in, uint32_t size) {
    if (size < 12 || U32(in) != 8) return kStatusInvalidParameter;
    if (in[size - 1] || in[size - 2] || in[size - 3] || in[size - 4]) return kStatusInvalidParameter;
    const uint32_t serial = U32(in + 4);
    if (bus->children.count(serial)) return kStatusInvalidParameter;
    std::string id;
    for (uint32_t i = 8; i + 1 < size; i += 2) {
        const uint16_t c = static_cast<uint16_t>(in[i] | (in[i + 1] << 8));
        if (c == 0) break;
        id += c < 0x80 ? static_cast<char>(c) : '?';
    }
    const char* ids[] = {id.c_str()};
    const char* compatible[] = {"{8eaefd94-3af1-4c35-aae9-7451d383e14f}\\CompatibleIvraPencil"};
    const std::string description = "Ivra_Pencil_" + Suffix(serial);
    const uint32_t status =
        bus->api->AddChild(bus->api->host, "IVRABUS", Suffix(serial).c_str(), ids, 1, compatible, 1, description.c_str());
    if (status != 0) return status;
    bus->children[serial] = id;
    return 0;
}

uint32_t Remove(Bus* bus, const uint8_t* in, uint32_t size) {
    if (size < 16 || U32(in) != size) return kStatusInvalidParameter;
    const uint32_t serial = U32(in + 4);
    bool found = false;
    for (auto it = bus->children.begin(); it != bus->children.end();) {
        if (serial == 0 || it->first == serial) {
            bus->api->RemoveChild(bus->api->host, "IVRABUS", Suffix(it->first).c_str());
            it = bus->children.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found ? 0 : kStatusInvalidParameter;
}

uint32_t Control(void* context, uint32_t, uint32_t code, const void* input, uint32_t size, void*, uint32_t,
                 uint32_t* bytes) {
    Bus* bus = static_cast<Bus*>(context);
    const auto* in = static_cast<const uint8_t*>(input);
    *bytes = 0;
    Record(bus, code, in, size);
    switch (code) {
        case 0x2A4000: return PlugIn(bus, in, size);
        case 0x2A4004:
        case 0x2A4008: return Remove(bus, in, size);
        default: return kStatusInvalidDeviceRequest;
    }
}

void Unload(void* context) { delete static_cast<Bus*>(context); }

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t IvraDriverEntry(const IvraDevHostApi* api,
                                                                           IvraDriverOps* ops) {
    auto* bus = new Bus;
    bus->api = api;
    if (const char* record = api->Parameter(api->host, "record")) bus->recordPath = record;
    uint32_t id = 0;
    const uint32_t status = api->RegisterInterface(api->host, "{457AFC42-8679-4E5B-A04A-946AD6F0DD73}", &id);
    if (status != 0) {
        delete bus;
        return status;
    }
    ops->context = bus;
    ops->DeviceControl = Control;
    ops->Unload = Unload;
    return 0;
}
