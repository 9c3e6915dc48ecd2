// The host's display modes without a socket: extend and mirror requests, the settings change request and
// the reconciliation of the virtual display, the mirror-success reply, and the DPI scaling of the
// settings message. Replies are read from the packets the host built.
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/tests/roles_support.h"

#include "ClientSettings.pb.h"

#include <gtest/gtest.h>

#include <set>

using namespace Ivra::Protocol::RDS;

namespace {

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) PutBE32(out.data() + 4 * i++, w);
    return out;
}
// A settings list: version 2, count, then (id << 16, value) pairs.
std::vector<uint8_t> Settings(std::initializer_list<std::pair<uint16_t, uint32_t>> entries) {
    std::vector<uint8_t> out = Words({2, uint32_t(entries.size())});
    for (const auto& e : entries) {
        const auto w = Words({uint32_t(e.first) << 16, e.second});
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

class DisplayModesTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.Init(false, nullptr, &d);
        host.recordBuilt = true;
        host.m_ClientVerified = true;
        host.m_MirrorRequest = {1, 0, 1001};
        host.m_ExtendRequest = {1, 1, 20, 800, 600, 4};
    }
    int Built(uint32_t type, uint32_t subtype) { return host.CountBuilt(type, subtype); }
    rds_test::RoleDelegate d;
    rds_test::FakePorts ports;
    rds_test::TestHost host{ports.Ports()};
};

}  // namespace

TEST_F(DisplayModesTest, ExtendRequestInMirrorModeIsAnsweredAtOnceAndCreatesNothing) {
    host.m_MirrorMode = true;
    const auto body = Words({1, 1, 20, 1024, 768, 0});
    host.ProcessDisplayExtendAdd(body.data(), body.size(), 9);
    EXPECT_EQ(Built(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype), 1);
    EXPECT_EQ(host.BuiltKinds()[0][2], 9u) << "the request's parameter";
    EXPECT_TRUE(host.m_DisplayRequestSeen) << "fit screen off";
    EXPECT_EQ(d.Count("HandleExtendRequest"), 0);
    EXPECT_EQ(host.m_ExtendRequest[3], 1024u);

    host.m_DisplayRequestSeen = false;
    host.m_FitScreen = true;
    host.ProcessDisplayExtendAdd(body.data(), body.size(), 9);
    EXPECT_FALSE(host.m_DisplayRequestSeen) << "fit screen on";
}

TEST_F(DisplayModesTest, ExtendRequestInExtendModeCreatesTheDisplay) {
    const auto body = Words({1, 1, 20, 1024, 768, 2});
    d.extendSucceeds = false;
    host.ProcessDisplayExtendAdd(body.data(), body.size(), 3);
    EXPECT_FALSE(host.m_ExtendedDisplayActive);
    EXPECT_EQ(Built(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype), 0) << "no reply on failure";
    d.extendSucceeds = true;
    host.ProcessDisplayExtendAdd(body.data(), body.size(), 3);
    EXPECT_TRUE(host.m_ExtendedDisplayActive);
    EXPECT_EQ(Built(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype), 1);
    EXPECT_EQ(Built(IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype), 1);
    std::lock_guard<std::mutex> l(d.Mutex());
    ASSERT_EQ(d.extendRequests.size(), 2u);
    EXPECT_EQ(d.extendRequests[1], (std::array<uint32_t, 3>{1024, 768, 2}));
}

TEST_F(DisplayModesTest, SettingsEntriesBeforeAnyDisplayRequestOnlyStoreValues) {
    host.m_StreamDisplayId = 2;
    const auto list = Settings({{1, 1}, {3, 0}, {6, 2}, {9, 7}});
    host.ProcessSettingsChangeRequest(list.data(), list.size());
    EXPECT_TRUE(host.m_MirrorMode);
    EXPECT_FALSE(host.m_FitScreen);
    EXPECT_FALSE(host.m_DisplayRequestSeen);
    EXPECT_EQ(d.Count("initDXGI"), 0) << "id 6 names the current display";
    EXPECT_EQ(d.Count("StreamStarted"), 0) << "no reconciliation";
    EXPECT_EQ(d.Count("HandleExtendRequest"), 0);

    // Id 3 with 0 leaves the seen flag; a switch by id 6 restarts the stream and answers dscm.
    host.m_DisplayRequestSeen = true;
    d.dxgiRunning = false;
    const auto fitOff = Settings({{3, 0}});
    host.ProcessSettingsChangeRequest(fitOff.data(), fitOff.size());
    EXPECT_TRUE(host.m_DisplayRequestSeen);
    host.m_DisplayRequestSeen = false;
    const auto other = Settings({{6, 1}});
    host.ProcessSettingsChangeRequest(other.data(), other.size());
    EXPECT_EQ(host.m_StreamDisplayId, 1u);
    EXPECT_EQ(Built(IvraRDSSettingsType, IvraRDSChangeMirrorDisplaySuccessSubtype), 1);
    EXPECT_EQ(d.Count("ShowNotificationForRDPStarted"), 1);
    d.dxgiStarts = false;
    const auto failing = Settings({{6, 0}});
    host.ProcessSettingsChangeRequest(failing.data(), failing.size());
    EXPECT_EQ(Built(IvraRDSSettingsType, IvraRDSChangeMirrorDisplaySuccessSubtype), 1) << "failed switch: no dscm";
}

struct ReconcileCase {
    const char* name;
    bool mirror, fit, active, wasMirroring;
    std::vector<std::string> calls;  // delegate calls expected, in order (among those below)
    bool streamStarted;
    IvraRDSMirrorRequest mirrorAdded;  // {0,0,0}: none
};

class ReconcileTest : public DisplayModesTest, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P(ReconcileTest, Rows) {
    const ReconcileCase& c = GetParam();
    d.virtualActive = c.active;
    d.virtualMirroring = c.wasMirroring;
    d.resolvedDisplay = 0;
    host.m_DisplayRequestSeen = true;
    host.m_MirrorRequest = {1, 0, 1001};
    const auto list = Settings({{1, c.mirror ? 1u : 0u}, {3, c.fit ? 1u : 0u}});
    host.ProcessSettingsChangeRequest(list.data(), list.size());
    std::vector<std::string> seen;
    static const std::set<std::string> kWatched = {"ForceMirror",        "ForceExtend",     "HandleExtendRequest",
                                                   "HandleMirrorAddRequest", "InstanceDisconnected", "initDXGI",
                                                   "SetStreamingActive", "StreamStarted"};
    for (const auto& call : d.Calls())
        if (kWatched.count(call)) seen.push_back(call);
    EXPECT_EQ(seen, c.calls);
    std::lock_guard<std::mutex> l(d.Mutex());
    if (c.mirrorAdded == IvraRDSMirrorRequest{}) {
        EXPECT_TRUE(d.mirrorRequests.empty());
    } else {
        ASSERT_EQ(d.mirrorRequests.size(), 1u);
        EXPECT_EQ(d.mirrorRequests[0], c.mirrorAdded);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReconcileTest,
    ::testing::Values(
        ReconcileCase{"mirror_fit_active", true, true, true, false,
                      {"ForceMirror", "HandleMirrorAddRequest", "StreamStarted"}, true, {1, 0, 1001}},
        ReconcileCase{"mirror_fit_active_already_mirroring", true, true, true, true, {"ForceMirror", "StreamStarted"},
                      true, {}},
        // Desktop duplication of the resolved monitor: StreamStarted comes from StartDisplayStream only.
        ReconcileCase{"mirror_nofit_active", true, false, true, false,
                      {"InstanceDisconnected", "initDXGI", "StreamStarted"}, false, {}},
        // The virtual display becomes the mirror's source.
        ReconcileCase{"mirror_fit_inactive", true, true, false, false,
                      {"HandleExtendRequest", "HandleMirrorAddRequest", "SetStreamingActive"}, false, {1, 1001, 0}},
        ReconcileCase{"mirror_nofit_inactive", true, false, false, false, {}, false, {}},
        ReconcileCase{"extend_active", false, false, true, false, {"ForceExtend", "StreamStarted"}, true, {}},
        ReconcileCase{"extend_inactive", false, false, false, false,
                      {"HandleExtendRequest", "HandleMirrorAddRequest", "SetStreamingActive", "StreamStarted"}, true,
                      {1, 0, 1001}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayModesTest, MirrorSuccessIsHeldBackUntilADisplayRequestOrAnActiveVirtualDisplay) {
    host.m_MirrorMode = true;  // desktop duplication of a real monitor
    d.dxgiRunning = true;
    const auto body = Words({1, 2, 1001});
    host.ProcessDisplayMirrorAdd(body.data(), body.size(), 5);
    EXPECT_EQ(Built(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorSuccessSubtype), 0) << "the first one is not sent";
    EXPECT_TRUE(host.m_DisplayRequestSeen);
    host.ProcessDisplayMirrorAdd(body.data(), body.size(), 6);
    ASSERT_EQ(Built(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorSuccessSubtype), 1);
    const RDSBuffer b = host.built.back();
    EXPECT_EQ(GetBE32(b.data() + 64 + 4), IvraRDSDisplayMirrorAddRequest);
    EXPECT_EQ(GetBE32(b.data() + 64 + 8), 2u);
    EXPECT_EQ(GetBE32(b.data() + 64 + 12), 1001u);
}

TEST_F(DisplayModesTest, SettingsProtoSetsScalingOnlyWithExactlyOneOption) {
    for (int options : {0, 1, 2}) {
        IvraClientSettingsProto settings;
        for (int i = 0; i < options; ++i) settings.add_scaling_options()->set_scale_value(125 + 25 * i);
        const std::string bytes = settings.SerializeAsString();
        host.ProcessSettingsChangeProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    const auto calls = ports.display.DpiCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(125u, 3u)) << "scale and the virtual display's target id";
}
