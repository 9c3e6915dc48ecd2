// The bus driver's control dispatcher with arbitrary codes and records: plug-in records with any length
// field and hardware-id text, unplug and eject of any serial number, in any order. The framework below
// creates and removes children as the driver host would, and checks that the bus never reports a child
// twice or removes one it does not have.
#include "IvraPencil/driver/static/IvraBus.h"

#include <cstdlib>
#include <set>
#include <vector>

namespace {

class Framework : public IvraBus::IvraBusFramework {
public:
    uint32_t AddStaticChild(const IvraBus::ChildDescription& child) override {
        if (!m_live.insert(child.serialNo).second) abort();  // the same serial number twice
        return IvraBus::STATUS_SUCCESS;
    }
    uint32_t MarkMissing(const IvraBus::ChildDescription& child) override {
        if (m_live.erase(child.serialNo) == 0) abort();  // a child that is not there
        return IvraBus::STATUS_SUCCESS;
    }
    void RequestEject(const IvraBus::ChildDescription& child) override {
        if (m_live.count(child.serialNo) == 0) abort();
    }
    uint32_t ReadNumberOfPencils(std::optional<uint32_t>* value) override {
        *value = 2;
        return IvraBus::STATUS_SUCCESS;
    }
    std::set<uint32_t> m_live;
};

const uint32_t kCodes[] = {IvraBus::IOCTL_BUSENUM_PLUGIN_HARDWARE, IvraBus::IOCTL_BUSENUM_UNPLUG_HARDWARE,
                           IvraBus::IOCTL_BUSENUM_EJECT_HARDWARE, 0x2A400C, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Framework framework;
    IvraBus::IvraBusDevice bus(framework);
    if (bus.Start() != IvraBus::STATUS_SUCCESS) return 0;
    // Each request: one byte code selector, one byte record length, the record.
    size_t at = 0;
    while (at + 2 <= size) {
        const uint32_t code = kCodes[data[at] % (sizeof kCodes / sizeof kCodes[0])];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        // A copy of its own: the dispatcher must read no byte past the record.
        std::vector<uint8_t> record(data + at, data + at + length);
        at += length;
        bus.DeviceControl(code, record.empty() ? nullptr : record.data(), static_cast<uint32_t>(record.size()));
        if (bus.Children().size() != framework.m_live.size()) abort();
    }
    return 0;
}
