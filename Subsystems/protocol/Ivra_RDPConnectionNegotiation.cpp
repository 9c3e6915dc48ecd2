// Feature and settings lists: what this side announces and what it takes from the peer's.
#include "Subsystems/protocol/Ivra_RDPConnection.h"

#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSFeatures.h"
#include "Subsystems/protocol/Ivra_RDSTrace.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPConnection"};

void LogFeature(const char* name, uint32_t id, uint32_t value) {
    s_log.Normal("  %s (%u) %u", name, id, value);
}

}  // namespace

// Features and settings ----------------------------------------------------------------------------------

void Ivra_RDPConnection::AppendTrailerBlock(uint32_t a, uint32_t b, std::vector<uint8_t>& out) {
    uint8_t block[16];
    PutBE32(block, 1);
    PutBE32(block + 4, 16);
    PutBE32(block + 8, a);
    PutBE32(block + 12, b);
    out.insert(out.end(), block, block + 16);
}

std::vector<uint8_t>& Ivra_RDPConnection::buildFeatureList(std::vector<uint8_t>& out) {
    s_log.Detailed("buildFeatureList");
    out.assign(12, 0);
    PutBE32(out.data(), 1);
    PutBE32(out.data() + 4, 12);
    auto add = [&](const char* name, uint32_t id, uint32_t value) {
        AppendTrailerBlock(id, value, out);
        LogFeature(name, id, value);
    };
    auto flag = [&](const char* name, bool defaultValue) {
        return m_Delegate ? m_Delegate->GetBooleanFeatureFlag(name, defaultValue) : defaultValue;
    };
    const int32_t clientType = m_PeerClientType;
    add("IvraFeatureSupportsExtend", 8, 1);
    add("IvraFeatureRequiresFakePortrait", 10, (clientType == 3 || clientType == 5) ? 1 : 0);
    add("IvraFeatureSupportsCursorPackets", 23, Ivra::Utility::IsEnvFlagSet("IVRA_NO_CURSOR_PACKETS") ? 0 : 1);
    if (IsHost()) {
        add("IvraFeatureH264AnnexBSupport", 0, 1);
        add("IvraFeatureSupportsVirtualDisplayMirroring", 24, m_Platform.VirtualDisplayMirroringEnabled() ? 1 : 0);
        add("IvraFeatureSupportsMirroredScreenSwitching", 27, 1);
    } else {
        add("IvraFeatureHEVCAnnexBSupport", 3, 1);
        add("IvraFeatureH264AnnexBSupport", 0, 1);
        add("IvraFeatureSupports60FPS", 5, 1);
        add("IvraFeatureSupportsVirtualDisplayMirroring", 24, 0);
    }
    add("IvraFeatureHEVCSupport", 2, 1);
    add("IvraFeatureSupportsUDP", 13, 0);
    add("IvraFeatureClientType", 17, 4);
    add("IvraFeatureSupportsIntelH264Encoder", 21, 1);
    add("IvraFeatureSupportsClientSettingsScreen", 22, 1);
    add("IvraFeatureSupportsHiDPI", 7, m_HiDPIEnabled ? 1 : 0);
    add("IvraFeatureSupportsBitRateQualities", 4, 1);
    add("IvraFeatureSupportsConnectWithCode", 28, 1);
    add("IvraFeatureSupportsRawMultiTouch", 25, flag("pc-raw-multitouch-enabled", true) ? 1 : 0);
    add("IvraFeatureSupportsFrameSmoothing", 26, 1);
    add("IvraFeatureSupportsFileTransfer", 29, 0);
    add("IvraFeatureSupportsFileTransferCWC", 30, 0);
    add("IvraFeatureSupportsKeyUpEvents", 31, flag("pc-keyboard-key-up-support", false) ? 1 : 0);
    if (m_Platform.IsUserSystem()) add("IvraFeatureSupportsCtrlAltDel", 32, 1);
    add("IvraFeatureSupportsIndepedentSpecialKeys", 33, 1);
    add("IvraFeatureSupportsKMS", 34, flag("pc-enable-kms", true) ? 1 : 0);
    add("IvraFeatureSupportsClipboardSharing", 35, flag("pc-enable-clipboard-sync", false) ? 1 : 0);
    add("IvraFeatureSupportsUnicodeKeys", 36, 1);
    add("IvraFeatureSupportsFitScreen", 37, m_Display.ActiveMonitorCount() == 1 ? 1 : 0);
    const uint32_t count = uint32_t((out.size() - 12) / 16);
    PutBE32(out.data() + 8, count);
    s_log.Normal("  Feature list contains %d features.", int(count));
    return out;
}

void Ivra_RDPConnection::ProcessFeatureListPacket(const Header& h, const uint8_t* body, size_t length) {
    s_log.Normal("processPacket: IvraRDSFeatureListType");
    if (h.subtype != IvraRDSFeatureListSubtype) {
        HandleUnrecognizedPacket("ProcessFeatureListPacket", h.type, h.subtype);
        return;
    }
    RdsTrace("Received features");
    ProcessFeatures(body, length);
    if (!m_FeatureListSent) {
        s_log.Normal("Sending IvraRDSFeatureListType");
        sendRDPPacket(IvraRDSFeatureListType, IvraRDSFeatureListSubtype, 0);
    }
    m_PeerFeaturesReceived = true;
    // The list may come before the viewer's token; a host then reports the device and prompts for a
    // code only once the token was verified (FeatureListFollowUp).
    if (IsPeerVerified()) FeatureListFollowUp();
}

bool Ivra_RDPConnection::IsPeerVerified() { return !IsHost() || m_ClientVerified; }

void Ivra_RDPConnection::FeatureListFollowUp() {
    if (IsHost() && m_CrossAccount) sendRDPPacket(IvraRDSCrossAccountType, IvraRDSCrossAccountPromptSubtype, 0);
    if (m_Delegate) m_Delegate->DeviceConnected();
}

void Ivra_RDPConnection::ProcessFeatures(const uint8_t* body, size_t length) {
    s_log.Normal("processFeatures");
    m_PeerClientType = 0;
    m_PeerSupportsMirroredScreenSwitching = false;
    m_PeerSupportsFileTransfer = false;
    m_PeerSupportsFileTransferCWC = false;
    m_PeerSupportsKeyUpEvents = false;
    m_PeerSupportsFitScreen = false;
    std::vector<IvraRDSFeatureEntry> entries;
    ParseFeatureList(entries, body, length);
    for (const IvraRDSFeatureEntry& e : entries) {
        const std::string name = WideToUtf8(GetFeatureName(e));
        s_log.Normal("Processing RDP Feature: %s", name.c_str());
        RdsTrace("Processing RDP Feature: %s", name.c_str());
        const bool one = e.value == 1;
        const bool nonZero = e.value != 0;
        switch (e.id) {
        case IvraFeatureHEVCSupport:
            if (one) m_PeerSupportsHEVC = true, s_log.Normal("  remote supports IvraFeatureHEVCSupport");
            break;
        case IvraFeatureHEVCAnnexBSupport:
            if (one) m_PeerSupportsHEVCAnnexB = true, s_log.Normal("  remote supports IvraFeatureHEVCAnnexBSupport");
            break;
        case IvraFeatureSupports60FPS:
            if (one) m_PeerSupports60FPS = true;
            break;
        case IvraFeatureSeparateNALS:
            if (one) m_PeerSeparateNALs = true, s_log.Normal("  remote supports IvraFeatureSeparateNALs");
            break;
        case IvraFeatureRequiresFakePortrait:
            if (one) m_PeerRequiresFakePortrait = true;
            break;
        case IvraFeatureSupportsUDP: s_log.Normal("WARNING - UDP No Longer Supported!  Ignore UDP Feature"); break;
        case IvraFeatureClientType: m_PeerClientType = int32_t(e.value); break;
        case IvraFeatureRequiresInstantaneousCapsLock: m_PeerRequiresInstantaneousCapsLock = true; break;
        case IvraFeatureSupportsIntelH264Encoder:
            if (one) m_PeerSupportsIntelH264 = true;
            break;
        case IvraFeatureSupportsCursorPackets:
            if (one) m_PeerSupportsCursorPackets = true;
            break;
        case IvraFeatureSupportsVirtualDisplayMirroring:
            if (one) m_PeerSupportsVirtualDisplayMirroring = true;
            break;
        case IvraFeatureSupportsMirroredScreenSwitching:
            if (nonZero) m_PeerSupportsMirroredScreenSwitching = true;
            break;
        case IvraFeatureSupportsFileTransfer:
            if (nonZero) m_PeerSupportsFileTransfer = true;
            break;
        case IvraFeatureSupportsFileTransferCWC:
            if (nonZero) m_PeerSupportsFileTransferCWC = true;
            break;
        case IvraFeatureSupportsKeyUpEvents:
            if (nonZero) m_PeerSupportsKeyUpEvents = true;
            break;
        case IvraFeatureSupportsCtrlAltDel:
            if (nonZero) m_PeerSupportsCtrlAltDel = true;
            break;
        case IvraFeatureSupportsIndepedentSpecialKeys:
            if (nonZero) m_PeerSupportsIndependentSpecialKeys = true;
            break;
        case IvraFeatureSupportsKMS:
            if (nonZero) m_PeerSupportsKMS = true;
            break;
        case IvraFeatureSupportsClipboardSync:
            if (nonZero) m_PeerSupportsClipboardSync = true;
            break;
        case IvraFeatureSupportsUnicodeKeys:
            if (nonZero) m_PeerSupportsUnicodeKeys = true;
            break;
        case IvraFeatureSupportsFitScreen:
            if (nonZero) m_PeerSupportsFitScreen = true;
            break;
        default:
            s_log.Normal("    feature name %d isn't something we recognize or care about", int32_t(e.id));
            break;
        }
    }
}

std::vector<uint8_t>& Ivra_RDPConnection::BuildSettingsList(std::vector<uint8_t>& out) {
    s_log.Detailed("BuildSettingsList");
    std::vector<std::pair<uint16_t, uint32_t>> entries;
    if (IsHost()) {
        entries.emplace_back(1, m_StreamDisplayId < 1000 ? 1 : 0);
        entries.emplace_back(3, m_FitScreenSetting.load());
    } else {
        entries.emplace_back(6, m_RequestedDisplayId.load());
        if (m_PeerSupportsFitScreen) entries.emplace_back(1, m_MirrorMode ? 1 : 0);
        entries.emplace_back(3, m_FitScreenSetting.load());
    }
    out.assign(8 + 8 * entries.size(), 0);
    PutBE32(out.data(), 2);
    PutBE32(out.data() + 4, uint32_t(entries.size()));
    for (size_t k = 0; k < entries.size(); ++k) {
        uint8_t* p = out.data() + 8 + 8 * k;
        p[0] = uint8_t(entries[k].first >> 8);
        p[1] = uint8_t(entries[k].first);
        PutBE32(p + 4, entries[k].second);
    }
    return out;
}

}  // namespace Ivra::Protocol::RDS
