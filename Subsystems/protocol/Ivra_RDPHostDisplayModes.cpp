// The host's display modes: a real monitor by desktop duplication, the virtual display mirroring a
// monitor (fit screen), or the virtual display extending the desktop; the viewer's extend, mirror and
// settings requests move between them.
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"

#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/utility/Ivra_Log.h"

#include "ClientSettings.pb.h"

#include <algorithm>

namespace Ivra::Protocol::RDS {

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_RDPHostConnection"};
}

void Ivra_RDPHostConnection::ProcessDisplayExtendAdd(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  IvraRDSDisplayExtendAddSubtype");
    IvraRDSWords<6> request{};
    if (!ParseSixWords(body, length, request)) return;
    m_ExtendRequest = request;
    if (m_MirrorMode) {
        if (!m_FitScreen) m_DisplayRequestSeen = true;
        sendRDPPacket(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype, parameter);
        return;
    }
    if (!m_Delegate) return;
    m_SuppressStartedNotice = true;
    m_Delegate->StopDesktopDuplication(1);
    m_SuppressStartedNotice = false;
    if (m_Delegate->HandleExtendRequest(request[3], request[4], request[5], parameter)) {
        m_ExtendedDisplayActive = true;
        sendRDPPacket(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype, parameter);
        sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, 0);
    }
}

void Ivra_RDPHostConnection::ProcessDisplayExtendModify(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  IvraRDSDisplayExtendModifySubtype");
    IvraRDSWords<7> w{};
    if (!ParseSevenWords(body, length, w)) return;
    // Version, display id, then the resolution record 1, 20, width, height, orientation.
    m_ExtendRequest[3] = w[4];
    m_ExtendRequest[4] = w[5];
    m_ExtendRequest[5] = w[6];
    if (!m_Delegate) return;
    const IvraRDSWords<6> record{w[1], w[2], w[3], w[4], w[5], w[6]};
    if (m_Delegate->HandleExtendModify(w[1] != 0, record, parameter))
        s_log.Detailed("ProcessDisplayExtendModify: HandleExtendModify success");
}

void Ivra_RDPHostConnection::ProcessDisplayMirrorAdd(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  ProcessDisplayMirrorAdd");
    IvraRDSMirrorRequest request{};
    if (!ParseThreeWords(body, length, request)) return;
    m_MirrorRequest = request;
    if (!m_Delegate) return;
    if (m_MirrorMode && m_FitScreen) {
        if (!m_DisplayRequestSeen && !m_Delegate->IsVirtualDisplayMirroring()) m_Delegate->ForceMirror();
        m_Delegate->HandleMirrorAddRequest(m_MirrorRequest, parameter, true);
        m_DisplayRequestSeen = true;
        return;
    }
    if (m_MirrorMode) {
        if (!m_Delegate->IsDXGIStreamRunning()) {
            if (m_Delegate->IsVirtualDisplayActive()) {
                m_SuppressStartedNotice = true;
                m_Delegate->InstanceDisconnected(false);
            }
            if (StartDisplayStream(m_Delegate->ResolveDisplayId(m_MirrorRequest), 1)) m_Delegate->StartCursorThread();
            m_SuppressStartedNotice = false;
        }
    }
    // The reply goes out before the request counts as seen: the first reply of a connection that
    // duplicates a monitor (no virtual display) is not sent.
    sendRDPPacket(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorSuccessSubtype, parameter);
    m_DisplayRequestSeen = true;
}

void Ivra_RDPHostConnection::SendDeferredDisplayMirrorSuccess(IvraRDSPacketParts& p) {
    if (m_DisplayRequestSeen) {
        s_log.Normal("Sending IvraRDSDisplayMirrorSuccessSubtype for deferred mirroring");
    } else if (!m_Delegate || !m_Delegate->IsVirtualDisplayActive()) {
        s_log.Normal("Aborting send of IvraRDSDisplayMirrorSuccessSubtype packet due to instance disconnected!");
        return;
    } else {
        s_log.Normal("Sending IvraRDSDisplayMirrorSuccessSubtype");
    }
    SendPacketData(BuildMirrorSuccessPacket(p.prefix, p.frame, p.header, IvraRDSDisplayMirrorAddRequest,
                                            m_MirrorRequest[1], m_MirrorRequest[2]));
}

void Ivra_RDPHostConnection::ProcessSettingsChangeRequest(const uint8_t* body, size_t length) {
    s_log.Normal("Processing Settings Change Request");
    IvraRDSWords<2> head{};
    if (!ParseTwoWords(body, length, head)) return;
    // Only the entries that lie inside the body are applied.
    const uint64_t fitting = (length - 8) / 8;
    if (head[1] > fitting)
        s_log.Normal("Settings change request claims %u entries, the body holds %llu", head[1],
                     (unsigned long long)fitting);
    const uint64_t count = std::min<uint64_t>(head[1], fitting);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = body + 8 + 8 * i;
        const uint16_t id = uint16_t((e[0] << 8) | e[1]);
        const uint32_t value = GetBE32(e + 4);
        switch (id) {
        case 1: m_MirrorMode = value != 0; break;
        case 3:
            if (value != 0) {
                m_FitScreen = true;
                m_DisplayRequestSeen = true;
            } else {
                m_FitScreen = false;
            }
            break;
        case 6:
            if (value != m_StreamDisplayId && m_Delegate) {
                m_SuppressStartedNotice = true;
                m_Delegate->StopDesktopDuplication(1);
                m_SuppressStartedNotice = false;
                if (StartDisplayStream(value, m_DisplayStreamType)) {
                    m_Delegate->StartCursorThread();
                    sendRDPPacket(IvraRDSSettingsType, IvraRDSChangeMirrorDisplaySuccessSubtype, 0);
                } else {
                    s_log.Normal("ERROR could not restart stream when switching displays!");
                }
            }
            break;
        default: break;
        }
    }
    if (m_DisplayRequestSeen) ReconcileDisplayMode();
}

void Ivra_RDPHostConnection::CreateVirtualDisplay() {
    m_SuppressStartedNotice = true;
    m_Delegate->StopDesktopDuplication(1);
    m_SuppressStartedNotice = false;
    m_Delegate->HandleExtendRequest(m_ExtendRequest[3], m_ExtendRequest[4], m_ExtendRequest[5], 0);
}

void Ivra_RDPHostConnection::AddMirror() { m_Delegate->HandleMirrorAddRequest(m_MirrorRequest, 0, false); }

void Ivra_RDPHostConnection::SwapMirrorIfSourceIs(uint32_t id) {
    if (m_MirrorRequest[1] == id) std::swap(m_MirrorRequest[1], m_MirrorRequest[2]);
}

void Ivra_RDPHostConnection::ReconcileDisplayMode() {
    if (!m_Delegate) return;
    const bool active = m_Delegate->IsVirtualDisplayActive();
    const uint32_t virtualId = m_Delegate->GetVirtualDisplayId();
    bool started = false;
    if (m_MirrorMode) {
        if (m_FitScreen && active) {
            const bool wasMirroring = m_Delegate->IsVirtualDisplayMirroring();
            m_Delegate->ForceMirror();
            if (!wasMirroring) AddMirror();
            started = true;
        } else if (active) {
            m_SuppressStartedNotice = true;
            m_Delegate->InstanceDisconnected(false);
            if (StartDisplayStream(m_Delegate->ResolveDisplayId(m_MirrorRequest), 1)) {
                m_Delegate->StartCursorThread();
                sendRDPPacket(IvraRDSSettingsType, IvraRDSChangeMirrorDisplaySuccessSubtype, 0);
            }
            m_SuppressStartedNotice = false;
        } else if (m_FitScreen) {
            CreateVirtualDisplay();
            m_MirrorMode = true;
            if (m_MirrorRequest[2] == virtualId) std::swap(m_MirrorRequest[1], m_MirrorRequest[2]);
            AddMirror();
            m_Delegate->SetStreamingActive(1);
        }
    } else if (active) {
        if (m_MirrorRequest[1] == virtualId) {
            SwapMirrorIfSourceIs(virtualId);
            AddMirror();
        }
        m_Delegate->ForceExtend();
        started = true;
    } else {
        CreateVirtualDisplay();
        SwapMirrorIfSourceIs(virtualId);
        AddMirror();
        m_Delegate->SetStreamingActive(1);
        started = true;
    }
    if (started) m_Delegate->StreamStarted();
}

void Ivra_RDPHostConnection::ProcessSettingsChangeProto(const uint8_t* body, size_t length) {
    IvraClientSettingsProto settings;
    if (!settings.ParseFromArray(body, int(std::min<size_t>(length, INT32_MAX)))) return;
    if (settings.scaling_options_size() != 1) return;
    const uint32_t target = m_Delegate ? m_Delegate->GetVirtualDisplayTargetId() : 0;
    m_Display.SetDisplayDpiScaling(uint32_t(settings.scaling_options(0).scale_value()), target);
}

}  // namespace Ivra::Protocol::RDS
