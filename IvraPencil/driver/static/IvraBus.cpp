#include "IvraPencil/driver/static/IvraBus.h"

#include <cstdio>
#include <cstring>

namespace IvraBus {

namespace {

uint32_t U32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string Number(uint32_t serialNo) {
    char text[16];
    snprintf(text, sizeof text, "%02u", serialNo);
    return text;
}

}  // namespace

std::string FirstHardwareId(const std::u16string& multiString) {
    std::string out;
    for (size_t i = 0; i < multiString.size() && multiString[i] != 0; ++i) {
        char32_t c = multiString[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < multiString.size() && multiString[i + 1] >= 0xDC00 &&
            multiString[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (multiString[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        AppendUtf8(out, c);
    }
    return out;
}

ChildDescription IvraBusDevice::DescribeChild(const std::string& hardwareId, uint32_t serialNo) {
    ChildDescription child;
    child.serialNo = serialNo;
    child.deviceId = hardwareId;
    child.compatibleId = kCompatibleId;
    child.instanceId = Number(serialNo);
    child.description = "Ivra_Pencil_" + Number(serialNo);
    child.location = kLocationText;
    child.address = serialNo;
    child.uiNumber = serialNo;
    return child;
}

uint32_t IvraBusDevice::Start() {
    // The WMI block is registered with the device: its error count starts at 0.
    m_data.ErrorCount = 0;
    return EnumerateStaticPencils();
}

uint32_t IvraBusDevice::EnumerateStaticPencils() {
    std::optional<uint32_t> value;
    const uint32_t open = m_framework.ReadNumberOfPencils(&value);
    if (open != STATUS_SUCCESS) return open;
    if (!value) return STATUS_SUCCESS;
    const uint32_t count = *value > kMaxStaticPencils ? kMaxStaticPencils : *value;
    const std::u16string penId(u"{8eaefd94-3af1-4c35-aae9-7451d383e14f}\\ivrapencil\0", 50);
    uint32_t status = STATUS_SUCCESS;
    // Pens take the serial numbers from 1 up, passing over the one the display child is plugged in with.
    uint32_t serialNo = 1;
    for (uint32_t made = 0; made < count; ++made, ++serialNo) {
        if (serialNo == kDisplaySerialNo) ++serialNo;
        status = PlugInDevice(penId, serialNo);
    }
    return status;
}

uint32_t IvraBusDevice::PlugInDevice(const std::u16string& hardwareIds, uint32_t serialNo) {
    // Serial number 0 addresses every child in unplug and eject; a child with it could not be removed alone.
    if (serialNo == 0) return STATUS_INVALID_PARAMETER;
    const std::string hardwareId = FirstHardwareId(hardwareIds);
    if (hardwareId.empty()) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> childLock(m_childLock);
    std::lock_guard<std::mutex> list(m_listLock);
    for (const ChildDescription& c : m_children)
        if (c.serialNo == serialNo) return STATUS_INVALID_PARAMETER;
    ChildDescription child = DescribeChild(hardwareId, serialNo);
    const uint32_t status = m_framework.AddStaticChild(child);
    if (status == STATUS_SUCCESS) m_children.push_back(std::move(child));
    return status;
}

uint32_t IvraBusDevice::UnplugDevice(uint32_t serialNo) {
    std::lock_guard<std::mutex> list(m_listLock);
    uint32_t result = STATUS_INVALID_PARAMETER;
    bool found = false;
    for (auto it = m_children.begin(); it != m_children.end();) {
        if (serialNo != 0 && it->serialNo != serialNo) {
            ++it;
            continue;
        }
        const uint32_t status = m_framework.MarkMissing(*it);
        if (status != STATUS_SUCCESS) {
            result = status;
            break;
        }
        found = true;
        it = m_children.erase(it);
        if (serialNo != 0) break;
    }
    return found ? STATUS_SUCCESS : result;
}

uint32_t IvraBusDevice::EjectDevice(uint32_t serialNo) {
    std::lock_guard<std::mutex> list(m_listLock);
    uint32_t result = STATUS_INVALID_PARAMETER;
    for (const ChildDescription& c : m_children) {
        if (serialNo != 0 && c.serialNo != serialNo) continue;
        m_framework.RequestEject(c);
        result = STATUS_SUCCESS;
        if (serialNo != 0) break;
    }
    return result;
}

uint32_t IvraBusDevice::DeviceControl(uint32_t code, const uint8_t* in, uint32_t inSize) {
    switch (code) {
        case IOCTL_BUSENUM_PLUGIN_HARDWARE: {
            if (!in || inSize < kPluginMinimumInput) return STATUS_BUFFER_TOO_SMALL;
            // A record of another layout is refused rather than ignored, so the caller learns of it.
            if (U32(in) != kPluginFixedSize) return STATUS_INVALID_PARAMETER;
            const uint32_t units = (inSize - kPluginFixedSize) / 2;
            std::u16string ids(units, u'\0');
            for (uint32_t i = 0; i < units; ++i)
                ids[i] = static_cast<char16_t>(in[8 + 2 * i] | (in[8 + 2 * i + 1] << 8));
            if (units < 2 || ids[units - 1] != 0 || ids[units - 2] != 0) return STATUS_INVALID_PARAMETER;
            return PlugInDevice(ids, U32(in + 4));
        }
        case IOCTL_BUSENUM_UNPLUG_HARDWARE:
        case IOCTL_BUSENUM_EJECT_HARDWARE: {
            if (!in || inSize < kUnplugRecordSize) return STATUS_BUFFER_TOO_SMALL;
            if (U32(in) != inSize) return STATUS_INVALID_PARAMETER;
            const uint32_t serialNo = U32(in + 4);
            return code == IOCTL_BUSENUM_UNPLUG_HARDWARE ? UnplugDevice(serialNo) : EjectDevice(serialNo);
        }
        default: return STATUS_INVALID_PARAMETER;
    }
}

uint32_t IvraBusDevice::WmiQueryInstance(uint8_t* buffer, uint32_t size, uint32_t* sizeUsed) const {
    if (sizeUsed) *sizeUsed = 8;
    if (!buffer || size < 8) return STATUS_BUFFER_TOO_SMALL;
    PutU32(buffer, m_data.ErrorCount);
    PutU32(buffer + 4, m_data.DebugLevel);
    return STATUS_SUCCESS;
}

uint32_t IvraBusDevice::WmiSetInstance(const uint8_t* buffer, uint32_t size) {
    if (!buffer || size < 8) return STATUS_BUFFER_TOO_SMALL;
    m_data.DebugLevel = U32(buffer + 4);
    return STATUS_SUCCESS;
}

uint32_t IvraBusDevice::WmiSetItem(uint32_t dataItemId, const uint8_t* buffer, uint32_t size) {
    if (dataItemId != 2) return STATUS_WMI_READ_ONLY;
    if (!buffer || size < 4) return STATUS_BUFFER_TOO_SMALL;
    m_data.DebugLevel = U32(buffer);
    return STATUS_SUCCESS;
}

std::vector<ChildDescription> IvraBusDevice::Children() const {
    std::lock_guard<std::mutex> list(m_listLock);
    return m_children;
}

}  // namespace IvraBus
