// The viewer role of a session: the connection out to a remote host, the viewer window (made by the
// program's viewer factory) its frames go to, the host's cursor and monitor list, and the local input sent
// back.
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <unistd.h>

#include <new>

#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/sessions/delegate/Ivra_CursorPng.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateViewerSession.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/delegate/Ivra_ScreenChoice.h"
#include "Subsystems/utility/Ivra_Log.h"

using namespace Ivra::Protocol::RDS;

namespace {
const Ivra::Logger::UnitLog s_log(L"Connection Delegate");

// The largest picture side a peer may announce (frames and each monitor thumbnail).
constexpr uint32_t kMaxPeerSide = 8192;
// What one monitor list from the peer may make us hold: this many monitors, and this many bytes of
// thumbnail pixels in all (each checked from its JPEG header before it is decoded).
constexpr uint32_t kMaxPeerDisplays = 16;
constexpr size_t kMaxPeerThumbnailBytes = size_t(64) << 20;
constexpr size_t kDisplayRecordHeader = 20;
// The stream types a peer may send (the decode pipeline's H.264 and HEVC).
constexpr uint32_t kStreamH264 = 1, kStreamHEVC = 2;

std::string Base64(const std::vector<uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(), int(bytes.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

uint32_t ReadBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A JPEG thumbnail as opaque BGRA pixels (TurboJPEG); a null bitmap when it does not decode. Its header
// is read first: a picture wider or taller than kMaxPeerSide, or of more pixel bytes than budget, is
// refused before anything is allocated for it (overBudget tells the latter), and budget is reduced by
// what a decoded picture holds.
Ivra_Bitmap DecodeJpeg(const uint8_t* bytes, size_t length, size_t& budget, bool& overBudget) {
    Ivra_Bitmap out;
    overBudget = false;
    if (length == 0 || length > 0xFFFFFFFFu) return out;
    tjhandle tj = tjInitDecompress();
    if (!tj) return out;
    int w = 0, h = 0, sub = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, bytes, static_cast<unsigned long>(length), &w, &h, &sub, &colorspace) == 0 && w > 0 &&
        h > 0 && w <= int(kMaxPeerSide) && h <= int(kMaxPeerSide)) {
        const size_t need = size_t(w) * size_t(h) * 4;
        if (need > budget) {
            overBudget = true;
            tjDestroy(tj);
            return out;
        }
        Ivra_Bitmap image;
        image.width = w;
        image.height = h;
        image.bgra.resize(size_t(w) * size_t(h) * 4);
        if (tjDecompress2(tj, bytes, static_cast<unsigned long>(length), image.bgra.data(), w, w * 4, h, TJPF_BGRA,
                          TJFLAG_ACCURATEDCT) == 0) {
            out = std::move(image);
            budget -= need;
        }
    }
    tjDestroy(tj);
    return out;
}
}  // namespace

// Set-up ---------------------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::setClientConnection(ClientConnection* connection,
                                                         const Ivra_RDPEncryptionSettings* settings) {
    if (!connection) {
        s_log.Normal("Error rdpClientConnection is nullptr");
        return;
    }
    if (settings) connection->m_EncryptionSettings.Assign(*settings);
    std::shared_ptr<ClientConnection> client = Adopt(connection);
    std::lock_guard<std::mutex> l(m_connectionLock);
    m_ClientConnection = client;
    m_currentConnection = std::move(client);
    m_hostConnection.reset();
}

bool Ivra_MainAppConnectionDelegate::startClientConnection(int clientType, bool relayed, int64_t remoteDeviceId,
                                                           const std::string& token, Ivra_PKIServiceDelegate* pki,
                                                           int socket, const sockaddr_in* peer) {
    return startClientConnection(clientType, relayed, remoteDeviceId, token, pki, socket, peer, nullptr, false);
}

bool Ivra_MainAppConnectionDelegate::startClientConnection(int clientType, bool relayed, int64_t remoteDeviceId,
                                                           const std::string& token, Ivra_PKIServiceDelegate* pki,
                                                           int socket, const sockaddr_in* peer,
                                                           const Ivra_RDPEncryptionSettings* settings,
                                                           bool continueExisting) {
    std::lock_guard<std::recursive_mutex> l(m_setupLock);
    // A taken-over connection keeps its finished key exchange: the new one does not report another.
    bool keyReceived = false;
    if (const auto c = getCurrentConnection()) keyReceived = continueExisting && c->m_KeyExchangeReported.load();
    // As for a new host session: the host role's capture and cursor threads end with the old connection.
    m_stopping = true;
    m_duplicationStop = true;
    StopCursorThread();
    destroyConnections();
    if (!endHostThreadsForSetUp()) {
        s_log.Normal("Not starting the viewer connection: the previous session's capture has not ended");
        if (socket >= 0) ::close(socket);
        return false;
    }
    {
        // A new host: nothing of the last one's cursor is shown.
        std::lock_guard<std::mutex> d(m_decoderLock);
        m_peerCursorImage = Ivra_Bitmap();
        m_peerCursorPlaced = false;
    }
    // Set up before the other threads see it (its plain fields are written by Init); published before it
    // starts, since its threads ask the delegate for it.
    std::shared_ptr<ClientConnection> client = Adopt(new (std::nothrow) ClientConnection(m_ports));
    if (client && settings) client->m_EncryptionSettings.Assign(*settings);
    if (!client) {
        m_stopping = true;
        s_log.Normal("Aborting connection, unable to allocate Ivra_RDPClientConnection");
        if (socket >= 0) ::close(socket);
        return false;
    }
    m_stopping = false;
    m_duplicationStop = false;
    m_framesReceived = 0;
    client->SetClipboardSharingEnabled(m_controller && m_controller->clipboardSyncAllowed());
    client->m_KeyExchangeReported = keyReceived;
    if (m_viewerScreenWidth.load() > 0 && m_viewerScreenHeight.load() > 0)
        client->SetScreenSize(m_viewerScreenWidth.load(), m_viewerScreenHeight.load());
    {
        // The connect-with-code texts the controller handed over go with the access-code packets.
        std::lock_guard<std::mutex> c(m_cwcLock);
        client->SetConnectWithCodeInfo(m_cwcText1, m_cwcText2, m_cwcNumber != 0);
    }
    const bool initialised = client->Init(static_cast<uint32_t>(clientType), relayed,
                                          static_cast<uint64_t>(remoteDeviceId), token, pki, this);
    {
        // A connection that failed its Init stays in place until the next set-up or the close.
        std::lock_guard<std::mutex> l(m_connectionLock);
        m_ClientConnection = client;
        m_currentConnection = client;
        m_hostConnection.reset();
    }
    if (!initialised) {
        // The connection never took the socket: it is closed here, not left open.
        if (socket >= 0) ::close(socket);
        return false;
    }
    // Init decides the key mode afresh and forgets the message numbers; a connection that goes on under
    // the old keys must keep them, or the peer refuses every packet as a replay.
    if (continueExisting && settings) client->m_EncryptionSettings.Assign(*settings);
    return client->StartConnection(socket, peer, continueExisting);
}

// Requests -------------------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::requestDisplayList() {
    sendPacket(IvraRDSDisplayListType, IvraRDSDisplayListRequestSubtype, 0);
}
void Ivra_MainAppConnectionDelegate::selectDisplayToMirror(uint32_t displayId) {
    if (const auto client = getClientConnection()) client->RequestStartStream(displayId);
}
void Ivra_MainAppConnectionDelegate::changeMirroredDisplay(uint32_t displayId) {
    if (const auto client = getClientConnection()) client->ChangeMirroredDisplay(displayId);
}
// A host streams the display it chose; a viewer shows the one it asked for.
uint32_t Ivra_MainAppConnectionDelegate::getMirroredDisplay() {
    if (const auto h = getHostConnection()) return h->m_StreamDisplayId.load();
    const auto c = getCurrentConnection();
    return c ? c->m_RequestedDisplayId.load() : 0;
}
void Ivra_MainAppConnectionDelegate::sendExtendModifyRequest() {
    const auto client = getClientConnection();
    if (client && client->m_ExtendedDisplayActive.load())
        sendPacket(IvraRDSDisplayExtendType, IvraRDSDisplayExtendModifySubtype, 0);
}
void Ivra_MainAppConnectionDelegate::sendSettingsChangeProto() {
    sendPacket(MakeFourCC("dstt"), MakeFourCC("dscp"), 0);
}
void Ivra_MainAppConnectionDelegate::sendFitScreenChangeRequest() {
    if (const auto client = getClientConnection()) client->RequestSettingsChangeSetting3On();
}
void Ivra_MainAppConnectionDelegate::sendNoFitScreenChangeRequest() {
    if (const auto client = getClientConnection()) client->RequestSettingsChangeSetting3Off();
}
void Ivra_MainAppConnectionDelegate::sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y,
                                                      uint32_t tapCount, uint8_t flags) {
    if (m_stopping.load()) return;
    if (const auto client = getClientConnection())
        client->sendSingleTouchEvent(touchType, buttonType, x, y, tapCount, flags);
}
void Ivra_MainAppConnectionDelegate::sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y,
                                                     double pressure, double azimuth, double tilt) {
    if (m_stopping.load()) return;
    if (const auto client = getClientConnection())
        client->sendSingleStylusEvent(penPhase, buttons, x, y, pressure, azimuth, tilt);
}
void Ivra_MainAppConnectionDelegate::sendKeyEvent(uint8_t keyId, const std::string& text, uint8_t flags) {
    if (m_stopping.load()) return;
    if (const auto client = getClientConnection()) client->sendSingleKeyEvent(keyId, std::string(text), flags);
}

// The viewer window ------------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::destroyDecoder() {
    std::lock_guard<std::mutex> l(m_decoderLock);
    if (m_viewerWindow) {
        s_log.Normal("Destructing Decoder.");
        m_viewerWindow.reset();  // joins its decoding, then closes the window
    }
    m_streamWidth = m_streamHeight = m_streamCodec = 0;
    m_streamDecoding = false;
    m_decodedWidth = 0;
    m_decodedHeight = 0;
}

void Ivra_MainAppConnectionDelegate::closeConnectionSoon() {
    if (m_viewerCloseThread.IsRunning()) return;
    m_viewerCloseThread.CreateThread([this] { closeConnection(); });
}

bool Ivra_MainAppConnectionDelegate::decodedStreamSize(int32_t& width, int32_t& height) const {
    width = m_decodedWidth.load();
    height = m_decodedHeight.load();
    return width > 0 && height > 0;
}

bool Ivra_MainAppConnectionDelegate::hasViewerWindow() {
    std::lock_guard<std::mutex> l(m_decoderLock);
    return m_viewerWindow != nullptr;
}

void Ivra_MainAppConnectionDelegate::GetDecodedVideoSize(uint32_t& width, uint32_t& height) {
    std::lock_guard<std::mutex> l(m_decoderLock);
    const bool decoding = m_viewerWindow && m_streamDecoding;
    width = decoding ? uint32_t(m_streamWidth) : 0;
    height = decoding ? uint32_t(m_streamHeight) : 0;
}

int Ivra_MainAppConnectionDelegate::handleDisplayFramePacket(uint32_t width, uint32_t height, uint32_t codec,
                                                             const uint8_t* bytes, size_t length,
                                                             uint32_t frameNumber) {
    // What the peer announces sizes a decoder and a window: refused unless it is a sane picture.
    if (width == 0 || height == 0 || width > kMaxPeerSide || height > kMaxPeerSide) {
        s_log.Normal("handleDisplayFramePacket: refusing a frame of %u x %u", width, height);
        return -1;
    }
    if (codec != kStreamH264 && codec != kStreamHEVC) {
        s_log.Normal("handleDisplayFramePacket: refusing a frame of unknown codec %u", codec);
        return -1;
    }
    std::lock_guard<std::mutex> l(m_decoderLock);
    if (m_stopping.load()) return 0;
    const int32_t w = int32_t(width), h = int32_t(height), c = int32_t(codec);
    const bool same = m_viewerWindow && m_streamWidth == w && m_streamHeight == h && m_streamCodec == c &&
                      m_streamDecoding;
    if (!same) {
        s_log.Normal("Reconfiguring Decoder");
        if (m_viewerWindow) {
            s_log.Detailed("handleDisplayFramePacket:  Width or height changed, reconfiguring m_Decoder");
        } else {
            Ivra_ViewerFactory* factory = m_controller ? m_controller->viewerFactory() : nullptr;
            if (!factory) {
                if (!m_noViewerFactoryLogged) {
                    s_log.Normal("handleDisplayFramePacket: no viewer factory port: the stream cannot be shown");
                    m_noViewerFactoryLogged = true;
                }
                return -1;
            }
            s_log.Normal("Creating Qt QML Desktop Viewer");
            m_viewerWindow = factory->createViewer(float(w) / float(h), connectionId(), *m_viewerSession);
            if (!m_viewerWindow) {
                s_log.Normal("handleDisplayFramePacket: the viewer factory made no window");
                return -1;
            }
            // What the host said of its cursor before this window existed.
            if (!m_peerCursorImage.isNull())
                m_viewerWindow->setCursorImage(m_peerCursorImage, m_peerCursorHotX, m_peerCursorHotY,
                                               m_peerCursorSourceWidth, m_peerCursorSourceHeight);
            if (m_peerCursorPlaced) m_viewerWindow->setCursorPosition(m_peerCursorX, m_peerCursorY, m_peerCursorHidden);
        }
        m_streamWidth = w;
        m_streamHeight = h;
        m_streamCodec = c;
        m_streamDecoding = m_viewerWindow->configureStream(w, h, c);
        m_decodedWidth = m_streamDecoding ? w : 0;
        m_decodedHeight = m_streamDecoding ? h : 0;
        m_viewerWindow->show();
    }
    m_viewerWindow->presentFrame(bytes, length, frameNumber);
    ++m_framesReceived;
    return 0;
}

// The host's cursor and monitors ---------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::UpdateCursorLocation(float x, float y, bool hidden) {
    std::lock_guard<std::mutex> l(m_decoderLock);
    m_peerCursorPlaced = true;
    m_peerCursorX = double(x);
    m_peerCursorY = double(y);
    m_peerCursorHidden = hidden;
    if (m_viewerWindow) m_viewerWindow->setCursorPosition(m_peerCursorX, m_peerCursorY, hidden);
}

void Ivra_MainAppConnectionDelegate::UpdateCursorImage(const uint8_t* png, size_t length, uint32_t hotSpotX,
                                                       uint32_t hotSpotY, uint32_t width, uint32_t height) {
    // Decoded here (this is the connection's thread); the window makes its pixmap on the GUI thread.
    Ivra_Bitmap image;
    if (!png || length == 0 || length > 0x7FFFFFFFu || !Ivra_DecodePng(png, length, kMaxPeerCursorSide, image)) {
        s_log.Normal("Error loading cursor pixmap from packet data!");
        return;
    }
    std::lock_guard<std::mutex> l(m_decoderLock);
    m_peerCursorImage = std::move(image);
    m_peerCursorHotX = hotSpotX;
    m_peerCursorHotY = hotSpotY;
    m_peerCursorSourceWidth = width;
    m_peerCursorSourceHeight = height;
    if (m_viewerWindow) m_viewerWindow->setCursorImage(m_peerCursorImage, hotSpotX, hotSpotY, width, height);
}

void Ivra_MainAppConnectionDelegate::DisplayListReceived(uint32_t count, const uint8_t* records, size_t length) {
    std::vector<Ivra_ScreenChoice> screens;
    size_t offset = 0;
    if (count > kMaxPeerDisplays) {
        s_log.Normal("DisplayListReceived: %u monitors listed; only the first %u are kept", count, kMaxPeerDisplays);
        count = kMaxPeerDisplays;
    }
    size_t budget = kMaxPeerThumbnailBytes;
    bool budgetLogged = false;
    for (uint32_t i = 0; i < count; ++i) {
        // Each record is walked within the body: a count or an image length beyond it ends the list.
        if (!records || length - offset < kDisplayRecordHeader) {
            s_log.Normal("DisplayListReceived: the list ends after %u of %u records", i, count);
            break;
        }
        const uint8_t* r = records + offset;
        const uint32_t index = ReadBE32(r + 4);
        const uint32_t imageLength = ReadBE32(r + 16);
        if (imageLength > length - offset - kDisplayRecordHeader) {
            s_log.Normal("DisplayListReceived: record %u claims %u image bytes beyond the list", i, imageLength);
            break;
        }
        Ivra_ScreenChoice choice;
        choice.displayId = static_cast<int32_t>(index);
        bool overBudget = false;
        choice.thumbnail = DecodeJpeg(r + kDisplayRecordHeader, imageLength, budget, overBudget);
        if (overBudget) {
            // The monitor stays selectable, without its picture.
            if (!budgetLogged)
                s_log.Normal("DisplayListReceived: thumbnails beyond %zu bytes of pixels in all are refused (monitor %u on)",
                             kMaxPeerThumbnailBytes, index);
            budgetLogged = true;
        } else if (!choice.thumbnail.isNull()) {
            const std::vector<uint8_t> png = Ivra_EncodePng(choice.thumbnail.bgra.data(), choice.thumbnail.width,
                                                            choice.thumbnail.height,
                                                            size_t(choice.thumbnail.width) * 4, false);
            choice.imageUrl = "data:image/png;base64," + Base64(png);
        } else {
            s_log.Normal("DisplayListReceived: the thumbnail of monitor %u does not decode or is too large", index);
        }
        screens.push_back(std::move(choice));
        offset += kDisplayRecordHeader + imageLength;
    }
    if (m_controller) m_controller->reportScreens(screens, connectionId());
}

// The session manager's view -------------------------------------------------------------------------------

bool Ivra_MainAppConnectionDelegate::isConnectionActive() {
    const auto c = getCurrentConnection();
    return c && (c->m_IsConnected.load() || c->m_IsStarting.load() != 0 || c->m_ReceiveLoopRunning.load() != 0);
}
bool Ivra_MainAppConnectionDelegate::isConnected() {
    const auto c = getCurrentConnection();
    return c && c->m_IsConnected.load();
}
bool Ivra_MainAppConnectionDelegate::startHostConnectionChecked(bool relayed, Ivra_PKIServiceDelegate* pki, int socket,
                                                                const sockaddr_in& peer) {
    return startHostConnectionChecked(relayed, pki, socket, &peer);
}
