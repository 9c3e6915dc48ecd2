// ivrabus as a driver library of ivra-devhost: the bus device is the node the host serves, its children
// become device nodes "IVRABUS\<hardware id>\<serial>" (the host starts the driver that serves a child's
// hardware id, when it was given one), and NumberOfIvraPencils is read from the node's "Device Parameters"
// key in the machine hive.
#include "IvraPencil/driver/static/IvraBus.h"
#include "Platform/devices/devhost/driver_abi.h"
#include "Platform/registry/registry.h"

#include <string>

namespace {

class DevHostBusFramework final : public IvraBus::IvraBusFramework {
public:
    explicit DevHostBusFramework(const IvraDevHostApi* api) : m_api(api) {}

    uint32_t AddStaticChild(const IvraBus::ChildDescription& child) override {
        const char* ids[] = {child.deviceId.c_str()};
        const char* compatible[] = {child.compatibleId.c_str()};
        return m_api->AddChild(m_api->host, "IVRABUS", child.instanceId.c_str(), ids, 1, compatible, 1,
                               child.description.c_str());
    }
    uint32_t MarkMissing(const IvraBus::ChildDescription& child) override {
        return m_api->RemoveChild(m_api->host, "IVRABUS", child.instanceId.c_str());
    }
    void RequestEject(const IvraBus::ChildDescription& child) override {
        // Nothing holds an ejected child back here: it leaves at once.
        m_api->RemoveChild(m_api->host, "IVRABUS", child.instanceId.c_str());
    }
    uint32_t ReadNumberOfPencils(std::optional<uint32_t>* value) override {
        std::wstring path = L"SYSTEM\\CurrentControlSet\\Enum\\";
        for (const char* p = m_api->InstanceId(m_api->host); *p; ++p) path += static_cast<wchar_t>(*p);
        path += L"\\Device Parameters";
        namespace reg = Platform::registry;
        reg::Key key;
        long rc = key.Open(reg::Root::LocalMachine, path, reg::Access::Read);
        if (rc == reg::kFileNotFound) {
            // The hardware key comes with the device's installation; a device started without one gets it now.
            reg::CreateKey(reg::Root::LocalMachine, path);
            rc = key.Open(reg::Root::LocalMachine, path, reg::Access::Read);
        }
        if (rc != reg::kSuccess) return IvraBus::STATUS_OBJECT_NAME_NOT_FOUND;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        if (key.Query(L"NumberOfIvraPencils", &type, &data, 4) == reg::kSuccess && type == reg::kTypeDword &&
            data.size() == 4)
            *value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
        return IvraBus::STATUS_SUCCESS;
    }

private:
    const IvraDevHostApi* m_api;
};

struct BusDriver {
    explicit BusDriver(const IvraDevHostApi* api) : framework(api), bus(framework) {}
    DevHostBusFramework framework;
    IvraBus::IvraBusDevice bus;
};

uint32_t Control(void* context, uint32_t, uint32_t code, const void* in, uint32_t inSize, void*, uint32_t,
                 uint32_t* bytes) {
    *bytes = 0;
    return static_cast<BusDriver*>(context)->bus.DeviceControl(code, static_cast<const uint8_t*>(in), inSize);
}

void Unload(void* context) {
    auto* driver = static_cast<BusDriver*>(context);
    driver->bus.UnplugDevice(0);  // the children leave with the bus
    delete driver;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t IvraDriverEntry(const IvraDevHostApi* api,
                                                                           IvraDriverOps* ops) {
    auto* driver = new BusDriver(api);
    uint32_t id = 0;
    uint32_t status = api->RegisterInterface(api->host, IvraBus::GUID_DEVINTERFACE_BUSENUM_IVRA, &id);
    // The bus device is exclusive: one handle at a time.
    if (status == 0 && api->SetExclusive) status = api->SetExclusive(api->host, id);
    if (status == 0) status = driver->bus.Start();
    if (status != 0) {
        driver->bus.UnplugDevice(0);
        delete driver;
        return status;
    }
    ops->context = driver;
    ops->DeviceControl = Control;
    ops->Unload = Unload;
    return 0;
}
