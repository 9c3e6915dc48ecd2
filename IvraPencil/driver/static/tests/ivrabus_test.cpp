// The bus core: records, the child list, static pens, statuses and the WMI block.
#include "IvraPencil/driver/static/IvraBus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace IvraBus;

namespace {

class RecordingFramework : public IvraBusFramework {
public:
    uint32_t AddStaticChild(const ChildDescription& child) override {
        added.push_back(child);
        return failAdd ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    uint32_t MarkMissing(const ChildDescription& child) override {
        missing.push_back(child.serialNo);
        return STATUS_SUCCESS;
    }
    void RequestEject(const ChildDescription& child) override { ejected.push_back(child.serialNo); }
    uint32_t ReadNumberOfPencils(std::optional<uint32_t>* value) override {
        *value = pencils;
        return openStatus;
    }
    std::vector<ChildDescription> added;
    std::vector<uint32_t> missing, ejected;
    std::optional<uint32_t> pencils;
    uint32_t openStatus = STATUS_SUCCESS;
    bool failAdd = false;
};

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// A plug-in record: Size, SerialNo and the ids as a UTF-16LE multi-string with its closing zero.
std::vector<uint8_t> PlugRecord(uint32_t serial, const std::vector<std::u16string>& ids, uint32_t size = 8) {
    std::vector<uint8_t> r(8, 0);
    Put32(r, 0, size);
    Put32(r, 4, serial);
    for (const auto& id : ids) {
        for (char16_t c : id) {
            r.push_back(static_cast<uint8_t>(c));
            r.push_back(static_cast<uint8_t>(c >> 8));
        }
        r.push_back(0);
        r.push_back(0);
    }
    r.push_back(0);
    r.push_back(0);
    return r;
}

std::vector<uint8_t> RemoveRecord(uint32_t serial, uint32_t size = 16, size_t length = 16) {
    std::vector<uint8_t> r(length, 0);
    Put32(r, 0, size);
    Put32(r, 4, serial);
    return r;
}

const std::u16string kPen = u"{8eaefd94-3af1-4c35-aae9-7451d383e14f}\\ivrapencil";
const std::u16string kDisplay = u"{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay";

uint32_t Send(IvraBusDevice& bus, uint32_t code, const std::vector<uint8_t>& r) {
    return bus.DeviceControl(code, r.data(), static_cast<uint32_t>(r.size()));
}

}  // namespace

TEST(IvraBus, StaticPencilsFromTheRegistryValue) {
    struct Case {
        std::optional<uint32_t> value;
        std::vector<uint32_t> serials;
    } cases[] = {
        {std::nullopt, {}},
        {0u, {}},
        {1u, {1}},
        // the display's serial number 2 is never taken by a pen
        {3u, {1, 3, 4}},
        {25u, {1, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const Case& c : cases) {
        RecordingFramework fw;
        fw.pencils = c.value;
        IvraBusDevice bus(fw);
        EXPECT_EQ(bus.Start(), STATUS_SUCCESS);
        std::vector<uint32_t> serials;
        for (const auto& child : bus.Children()) {
            serials.push_back(child.serialNo);
            EXPECT_EQ(child.deviceId, kPenHardwareId);
        }
        EXPECT_EQ(serials, c.serials) << (c.value ? *c.value : 999);
    }
    RecordingFramework fw;
    fw.pencils = 3;
    IvraBusDevice bus(fw);
    ASSERT_EQ(bus.Start(), STATUS_SUCCESS);
    EXPECT_EQ(bus.Children()[0].instanceId, "01");
    EXPECT_EQ(bus.Children()[1].description, "Ivra_Pencil_03");
    // With pens present, the display child still plugs in under serial number 2.
    EXPECT_EQ(Send(bus, IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(2, {kDisplay})), STATUS_SUCCESS);
}

TEST(IvraBus, UnopenableHardwareKeyFailsTheStart) {
    RecordingFramework fw;
    fw.openStatus = STATUS_OBJECT_NAME_NOT_FOUND;
    IvraBusDevice bus(fw);
    EXPECT_EQ(bus.Start(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(bus.Children().empty());
}

TEST(IvraBus, ChildIdentity) {
    RecordingFramework fw;
    IvraBusDevice bus(fw);
    ASSERT_EQ(Send(bus, IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(2, {kDisplay, u"second\\id"})), STATUS_SUCCESS);
    ASSERT_EQ(Send(bus, IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(100, {kPen})), STATUS_SUCCESS);
    ASSERT_EQ(fw.added.size(), 2u);
    const ChildDescription& d = fw.added[0];
    EXPECT_EQ(d.deviceId, kDisplayHardwareId);  // only the first string counts
    EXPECT_EQ(d.compatibleId, kCompatibleId);
    EXPECT_EQ(d.instanceId, "02");
    EXPECT_EQ(d.description, "Ivra_Pencil_02");
    EXPECT_EQ(d.location, "Ivra Bus 0");
    EXPECT_EQ(d.locale, 0x409u);
    EXPECT_EQ(d.address, 2u);
    EXPECT_EQ(d.uiNumber, 2u);
    EXPECT_TRUE(d.ejectSupported && d.removable && d.surpriseRemovalOk);
    EXPECT_EQ(d.deviceState[0], 0u);
    EXPECT_EQ(d.deviceState[1], 1u);
    EXPECT_EQ(d.deviceState[5], 3u);
    EXPECT_EQ(fw.added[1].instanceId, "100");
    EXPECT_EQ(fw.added[1].description, "Ivra_Pencil_100");
}

TEST(IvraBus, ControlRecordsAndStatuses) {
    std::vector<uint8_t> badEnd = PlugRecord(1, {kPen});
    badEnd.back() = 1;
    std::vector<uint8_t> noIds(12, 0);
    Put32(noIds, 0, 8);
    Put32(noIds, 4, 5);
    struct Case {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> record;
        uint32_t status;
        size_t children;  // after the request, starting from one child of serial number 7
    } cases[] = {
        {"pen record of 110 bytes", IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(1, {kPen}), STATUS_SUCCESS, 2},
        {"last unit not zero", IOCTL_BUSENUM_PLUGIN_HARDWARE, badEnd, STATUS_INVALID_PARAMETER, 1},
        {"wrong Size", IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(1, {kPen}, 12), STATUS_INVALID_PARAMETER, 1},
        {"short record", IOCTL_BUSENUM_PLUGIN_HARDWARE, std::vector<uint8_t>(11, 0), STATUS_BUFFER_TOO_SMALL, 1},
        {"empty hardware id", IOCTL_BUSENUM_PLUGIN_HARDWARE, noIds, STATUS_INVALID_PARAMETER, 1},
        {"serial number 0", IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(0, {kPen}), STATUS_INVALID_PARAMETER, 1},
        {"duplicate serial", IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(7, {kPen}), STATUS_INVALID_PARAMETER, 1},
        {"unplug 7", IOCTL_BUSENUM_UNPLUG_HARDWARE, RemoveRecord(7), STATUS_SUCCESS, 0},
        {"unplug all", IOCTL_BUSENUM_UNPLUG_HARDWARE, RemoveRecord(0), STATUS_SUCCESS, 0},
        {"unplug absent", IOCTL_BUSENUM_UNPLUG_HARDWARE, RemoveRecord(8), STATUS_INVALID_PARAMETER, 1},
        {"unplug Size 16 in 20 bytes", IOCTL_BUSENUM_UNPLUG_HARDWARE, RemoveRecord(7, 16, 20),
         STATUS_INVALID_PARAMETER, 1},
        {"unplug short", IOCTL_BUSENUM_UNPLUG_HARDWARE, RemoveRecord(7, 15, 15), STATUS_BUFFER_TOO_SMALL, 1},
        {"eject 7", IOCTL_BUSENUM_EJECT_HARDWARE, RemoveRecord(7), STATUS_SUCCESS, 1},
        {"eject absent", IOCTL_BUSENUM_EJECT_HARDWARE, RemoveRecord(9), STATUS_INVALID_PARAMETER, 1},
        {"unknown code", 0x2A400C, RemoveRecord(7), STATUS_INVALID_PARAMETER, 1},
    };
    for (const Case& c : cases) {
        RecordingFramework fw;
        IvraBusDevice bus(fw);
        ASSERT_EQ(Send(bus, IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(7, {kPen})), STATUS_SUCCESS);
        EXPECT_EQ(Send(bus, c.code, c.record), c.status) << c.what;
        EXPECT_EQ(bus.Children().size(), c.children) << c.what;
    }
}

TEST(IvraBus, UnplugAndPlugAgainEjectAll) {
    RecordingFramework fw;
    fw.pencils = 2;
    IvraBusDevice bus(fw);
    ASSERT_EQ(bus.Start(), STATUS_SUCCESS);
    ASSERT_EQ(Send(bus, IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(7, {kPen})), STATUS_SUCCESS);
    ASSERT_EQ(Send(bus, IOCTL_BUSENUM_UNPLUG_HARDWARE, RemoveRecord(7)), STATUS_SUCCESS);
    EXPECT_EQ(Send(bus, IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(7, {kPen})), STATUS_SUCCESS);
    EXPECT_EQ(Send(bus, IOCTL_BUSENUM_EJECT_HARDWARE, RemoveRecord(0)), STATUS_SUCCESS);
    EXPECT_EQ(fw.ejected, (std::vector<uint32_t>{1, 3, 7}));
    EXPECT_EQ(Send(bus, IOCTL_BUSENUM_UNPLUG_HARDWARE, RemoveRecord(0)), STATUS_SUCCESS);
    EXPECT_TRUE(bus.Children().empty());
    EXPECT_EQ(fw.missing, (std::vector<uint32_t>{7, 1, 3, 7}));
}

TEST(IvraBus, FailedCreationLeavesNoChild) {
    RecordingFramework fw;
    fw.failAdd = true;
    IvraBusDevice bus(fw);
    EXPECT_EQ(Send(bus, IOCTL_BUSENUM_PLUGIN_HARDWARE, PlugRecord(4, {kPen})), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(bus.Children().empty());
}

TEST(IvraBus, WmiBlock) {
    RecordingFramework fw;
    IvraBusDevice bus(fw);
    ASSERT_EQ(bus.Start(), STATUS_SUCCESS);
    const uint8_t three[4] = {3, 0, 0, 0};
    EXPECT_EQ(bus.WmiSetItem(2, three, 4), STATUS_SUCCESS);
    EXPECT_EQ(bus.WmiSetItem(1, three, 4), STATUS_WMI_READ_ONLY);
    EXPECT_EQ(bus.WmiSetItem(2, three, 3), STATUS_BUFFER_TOO_SMALL);
    uint8_t out[8] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t used = 0;
    EXPECT_EQ(bus.WmiQueryInstance(out, 7, &used), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(used, 8u);
    ASSERT_EQ(bus.WmiQueryInstance(out, 8, &used), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 0}));
    const uint8_t block[8] = {9, 9, 9, 9, 5, 0, 0, 0};
    EXPECT_NE(bus.WmiSetInstance(block, 7), STATUS_SUCCESS);
    EXPECT_EQ(bus.WmiSetInstance(block, 8), STATUS_SUCCESS);
    bus.WmiQueryInstance(out, 8, &used);
    EXPECT_EQ(out[0], 0u);  // the error count is not written
    EXPECT_EQ(out[4], 5u);
}
