#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"

#include <QImage>

#include <cmath>
#include <cstring>
#include <string>

#include "Subsystems/IvraVideo/Decoder/Ivra_DecoderFrameParser.h"
#include "Subsystems/IvraVideo/Decoder/Ivra_FFMPEGDecoder.h"
#include "Subsystems/IvraVideo/Decoder/Ivra_MFDecoder.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"
#include "Subsystems/protocol/Ivra_FrameStages.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

namespace Ivra::Video::Decoder {

namespace {

constexpr wchar_t kTag[] = L"viddecode";

std::unique_ptr<Ivra_VideoDecoder> MakeDecoder(int32_t kind) {
    if (kind == kDecoderFFmpeg) return std::make_unique<Ivra_FFMPEGDecoder>();
    if (kind == kDecoderMediaFoundation) return std::make_unique<Ivra_MFDecoder>();
    return nullptr;
}

bool AnnexBHasKeyUnit(const uint8_t* p, size_t n, bool hevc) {
    for (size_t i = 0; i + 4 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            const uint8_t h = p[i + 3];
            if (hevc) {
                const int type = (h >> 1) & 0x3F;
                if (type >= 16 && type <= 21) return true;
            } else if ((h & 0x1F) == 5) {
                return true;
            }
            i += 2;
        }
    }
    return false;
}

}  // namespace

Ivra_VideoDecodePipeline::Ivra_VideoDecodePipeline(Viewer::Ivra_DesktopViewer* viewer)
    : m_Viewer(viewer), m_Factory(MakeDecoder) {
    m_DecodeThread = std::thread([this] { DecodeThread(); });
}

Ivra_VideoDecodePipeline::Ivra_VideoDecodePipeline(Viewer::Ivra_DesktopViewer* viewer,
                                                   Viewer::Ivra_DesktopViewerHost& host)
    : m_Viewer(viewer), m_Host(&host), m_Factory(MakeDecoder) {
    m_DecodeThread = std::thread([this] { DecodeThread(); });
}

Ivra_VideoDecodePipeline::~Ivra_VideoDecodePipeline() {
    log_m(kTag, L"Ivra_VideoDecodePipeline destructing.");
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        m_Running = false;
    }
    m_DataReady.notify_all();
    if (m_DecodeThread.joinable()) m_DecodeThread.join();
    {
        std::lock_guard<std::mutex> lock(m_DecoderMutex);
        m_Decoder.reset();
    }
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_FrameQueue.clear();
}

void Ivra_VideoDecodePipeline::SetDecoderFactory(DecoderFactory factory) {
    std::lock_guard<std::mutex> lock(m_DecoderMutex);
    m_Factory = factory ? std::move(factory) : DecoderFactory(MakeDecoder);
}

std::vector<int32_t> Ivra_VideoDecodePipeline::GetDecoderCandidates(int32_t preferred, int32_t width,
                                                                    int32_t height, int32_t streamType) {
    if (streamType == kStreamHEVC || width % 16 != 0 || height % 16 != 0 || width < height) return {kDecoderFFmpeg};
    return {preferred, kDecoderMediaFoundation, kDecoderFFmpeg};
}

bool Ivra_VideoDecodePipeline::ConfigureDecoder(int32_t width, int32_t height, int32_t streamType) {
    {
        std::lock_guard<std::mutex> lock(m_DecoderMutex);
        m_Decoder.reset();
        m_DecoderKind = -1;
    }
    debug_print(L"Ivra::Video::Decoder::Ivra_VideoDecodePipeline::ConfigureDecoder", __LINE__,
                L"Configuring video decoder width = %d height = %d streamType = %d\n", width, height, streamType);
    log_m_format(kTag, "ConfigureDecoder %p, width=%d, height=%d type=%d", static_cast<void*>(this), width, height,
                 streamType);
    bool ok = false;
    for (int32_t kind : GetDecoderCandidates(m_PreferredDecoder, width, height, streamType)) {
        std::lock_guard<std::mutex> lock(m_DecoderMutex);
        std::unique_ptr<Ivra_VideoDecoder> d = m_Factory(kind);
        if (!d) continue;
        if (kind == kDecoderFFmpeg) {
            d->SetOutputMode(true);
            if (m_Viewer) m_Viewer->SetPixelFormat(Viewer::kPixelFormatBGRA);
        } else {
            d->SetOutputMode(false);
            if (m_Viewer) m_Viewer->SetPixelFormat(Viewer::kPixelFormatNV12);
        }
        if (d->Initialize() && d->Configure(width, height, streamType == kStreamHEVC ? 1 : 0)) {
            m_Decoder = std::move(d);
            m_DecoderKind = kind;
            ok = true;
            break;
        }
    }
    m_Width = width;
    m_Height = height;
    m_StreamType = streamType;
    return ok;
}

void Ivra_VideoDecodePipeline::ReleaseDecoder() {
    std::lock_guard<std::mutex> lock(m_DecoderMutex);
    m_Decoder.reset();
    m_DecoderKind = -1;
}

bool Ivra_VideoDecodePipeline::HasDecoder() {
    std::lock_guard<std::mutex> lock(m_DecoderMutex);
    return m_Decoder != nullptr;
}

int32_t Ivra_VideoDecodePipeline::GetDecoderKind() {
    std::lock_guard<std::mutex> lock(m_DecoderMutex);
    return m_DecoderKind;
}

bool Ivra_VideoDecodePipeline::IsKeyFrame(const uint8_t* bytes, uint64_t length, bool hevc) {
    if (!bytes || length == 0) return false;
    std::vector<uint8_t> annexB;
    size_t n = 0;
    std::string error;
    switch (ParseReceivedFrame(bytes, static_cast<size_t>(length), hevc, annexB, n, error)) {
    case FrameParseResult::PassThrough:
        return AnnexBHasKeyUnit(bytes, static_cast<size_t>(length), hevc);
    case FrameParseResult::Converted:
        return AnnexBHasKeyUnit(annexB.data(), n, hevc);
    case FrameParseResult::Invalid:
        break;
    }
    return false;
}

bool Ivra_VideoDecodePipeline::ProcessFrame(const uint8_t* bytes, uint64_t length, uint64_t frameNumber) {
    static const Ivra::Logger::UnitLog log(kTag);
    if (log.Enabled(3)) log.Extreme("Ivra_VideoDecodePipeline::ProcessFrame  frameSize %llu",
                                    static_cast<unsigned long long>(length));
    if (!bytes || length == 0) return false;
    QueuedFrame f;
    f.length = length;
    f.frameNumber = frameNumber;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_FrameQueue.size() >= kMaxQueuedFrames || m_QueuedBytes + length > kMaxQueuedBytes) {
            // Decoding fell far behind (or stopped): what waits is stale. Start again at a key frame.
            m_skippedFrames += m_FrameQueue.size();
            m_FrameQueue.clear();
            m_QueuedBytes = 0;
            m_SkipToKeyFrame = true;
            log_m(kTag, L"Frame queue full: dropping the waiting frames until the next key frame");
        }
        if (m_SkipToKeyFrame) {
            if (!IsKeyFrame(bytes, length, m_StreamType == kStreamHEVC)) {
                ++m_skippedFrames;
                return false;
            }
            m_SkipToKeyFrame = false;
        }
    }
    f.bytes.reset(new uint8_t[length]);
    std::memcpy(f.bytes.get(), bytes, length);
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        m_QueuedBytes += length;
        m_FrameQueue.push_back(std::move(f));
    }
    m_DataReady.notify_one();
    return true;
}

void Ivra_VideoDecodePipeline::DecodeThread() {
    for (;;) {
        QueuedFrame f;
        {
            std::unique_lock<std::mutex> lock(m_QueueMutex);
            m_DataReady.wait(lock, [&] { return !m_Running || !m_FrameQueue.empty(); });
            if (!m_Running) return;
            f = std::move(m_FrameQueue.front());
            m_FrameQueue.pop_front();
            m_QueuedBytes -= f.length;
        }
        // Every picture the call yields, in order.
        std::vector<QImage*> pending;
        {
            std::lock_guard<std::mutex> lock(m_DecoderMutex);
            if (m_Decoder) {
                m_DecodeStartMs = GetTimeMs();
                const uint64_t frameNumber = f.frameNumber;
                m_Decoder->DecodeFrame(f.bytes.get(), f.length, [&](void* picture, uint64_t size) {
                    OnDecodedPicture(picture, size, frameNumber, pending);
                }, kDecodeTimeoutMs);
            }
        }
        f.bytes.reset();
        // Presented outside the decoder's lock: a reconfiguration never waits for the GUI.
        for (QImage* image : pending) Present(image, f.frameNumber);
    }
}

void Ivra_VideoDecodePipeline::CountPresented(uint64_t frameNumber) {
    Ivra::Protocol::RDS::Ivra_FrameStages::Process().StampNumber(Ivra::Protocol::RDS::FrameStage::Presented,
                                                                 static_cast<uint32_t>(frameNumber));
    if (m_observer) m_observer(frameNumber, true);
}

Ivra_VideoDecodePipeline::Road Ivra_VideoDecodePipeline::RoadToViewer() {
    const bool unchanged = m_Viewer && (!m_Host || m_Host->passesPicturesUnchanged());
    const Road road = unchanged && m_Viewer->PresentsPlanes()         ? Road::Planes
                      : unchanged && m_Viewer->PresentsHeldPictures() ? Road::Held
                                                                      : Road::Images;
    // Said at the first picture and again whenever the road changes: pictures decoded before the window
    // has loaded its scene take the image road, those after it the planes or the held pictures.
    if (m_loggedRoad != int(road)) {
        m_loggedRoad = int(road);
        const char* text = road == Road::Planes ? "Pictures go to the window as the decoder's planes, converted in a shader"
                           : road == Road::Held
                               ? "Pictures go to the window as the decoder's, converted into its backing store as it draws"
                               : "Pictures are scaled and converted to BGRA images on the decoder's threads";
        log_m_format(kTag, "%s", text);
    }
    return road;
}

void Ivra_VideoDecodePipeline::Present(QImage* image, uint64_t frameNumber) {
    CountPresented(frameNumber);
    if (m_Host) {
        m_Host->presentDesktopViewerFrame(image);
    } else if (m_Viewer) {
        m_Viewer->PresentImage(image);
    } else {
        delete image;
    }
}

// Runs inside DecodeFrame, on the decode thread, with m_DecoderMutex held.
void Ivra_VideoDecodePipeline::OnDecodedPicture(void* picture, uint64_t size, uint64_t frameNumber,
                                                std::vector<QImage*>& pending) {
    auto& stages = Ivra::Protocol::RDS::Ivra_FrameStages::Process();
    stages.StampNumber(Ivra::Protocol::RDS::FrameStage::Decoded, static_cast<uint32_t>(frameNumber));
    const uint64_t now = GetTimeMs();
    const uint64_t t = now >= m_DecodeStartMs ? now - m_DecodeStartMs : 0;
    {
        std::lock_guard<std::mutex> lock(m_StatsMutex);
        ++m_decodeCount;
        m_decodeTotalMs += t;
        m_decodeSquaresMs += t * t;
        if (t > m_decodeMaxMs) m_decodeMaxMs = t;
    }
    size_t waiting;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        waiting = m_FrameQueue.size();
    }
    // The newest picture wins: while a later frame waits to be decoded, this picture is never shown, so
    // it is neither converted nor presented (the decoder still has to read it for the frames after it).
    if (waiting > 0) {
        {
            std::lock_guard<std::mutex> lock(m_StatsMutex);
            ++m_droppedCount;
        }
        stages.StampNumber(Ivra::Protocol::RDS::FrameStage::Presented, static_cast<uint32_t>(frameNumber), true);
        if (m_observer) m_observer(frameNumber, false);
    } else if (const Road road = m_Decoder && m_Decoder->GetOutputMode() ? RoadToViewer() : Road::Images;
               road == Road::Planes) {
        // The window converts the planes as it draws them: no conversion and no scaling here, only the copy
        // the window makes (the decoder reuses its memory once the callback returns).
        Decoder::PicturePlanes planes;
        if (m_Decoder->GetPlanes(picture, planes)) {
            // Counted before the hand-over, as an image is: the window may show it before the call returns.
            CountPresented(frameNumber);
            m_Viewer->PresentPlanes(planes);
        } else {
            ConvertForViewer(picture, pending);
        }
    } else if (road == Road::Held) {
        // The window converts the decoder's own picture into its backing store as it draws it: nothing is
        // converted or copied here (the decoder's memory stays referenced while the window holds it).
        if (auto held = m_Decoder->HoldPicture(picture)) {
            CountPresented(frameNumber);
            m_Viewer->PresentHeldPicture(std::move(held));  // refused only by a window that went away
        } else {
            ConvertForViewer(picture, pending);
        }
    } else if (m_Decoder && m_Decoder->GetOutputMode()) {
        ConvertForViewer(picture, pending);
    } else if (m_Viewer) {
        m_Viewer->PresentDecodedFrame(picture, size);
    }
    Ivra::Protocol::RDS::RecordFrameLatency(static_cast<uint32_t>(frameNumber));
}

// A picture scaled and converted into an image of the viewer's size (kept aspect), for Present.
void Ivra_VideoDecodePipeline::ConvertForViewer(void* picture, std::vector<QImage*>& pending) {
    int32_t vw = m_Viewer ? m_Viewer->GetWidth() : m_Width.load();
    int32_t vh = m_Viewer ? m_Viewer->GetHeight() : m_Height.load();
    if (m_Host) m_Host->getDesktopViewerSize(vw, vh);
    if (m_Viewer && m_Viewer->PreservesAspectRatio() && vh > 0 && m_Height > 0) {
        const float r = static_cast<float>(m_Width) / static_cast<float>(m_Height);
        const float v = static_cast<float>(vw) / static_cast<float>(vh);
        if (v > r) {
            vw = static_cast<int32_t>(static_cast<float>(vh) * r);
        } else if (v < r) {
            vh = static_cast<int32_t>(static_cast<float>(vw) / r);
        }
    }
    if (vw > 0 && vh > 0 && m_Viewer) {
        if (QImage* image = m_Viewer->CreateFrameImage(vw, vh)) {
            if (image->isNull() || image->depth() != 32) {
                delete image;
            } else {
                m_Decoder->ConvertToImage(picture, static_cast<int32_t>(image->bytesPerLine()), image->bits(),
                                          image->width(), image->height());
                pending.push_back(image);
            }
        }
    }
}

int Ivra_VideoDecodePipeline::GetAverageDecodeTime() {
    std::lock_guard<std::mutex> lock(m_StatsMutex);
    if (m_decodeCount == 0) return 0;
    return static_cast<int>(static_cast<double>(m_decodeTotalMs) / static_cast<double>(m_decodeCount));
}

int Ivra_VideoDecodePipeline::GetMaxDecodeTime() {
    std::lock_guard<std::mutex> lock(m_StatsMutex);
    return static_cast<int>(m_decodeMaxMs);
}

double Ivra_VideoDecodePipeline::GetDecodeTimeDeviation() {
    std::lock_guard<std::mutex> lock(m_StatsMutex);
    if (m_decodeCount == 0 || m_decodeSquaresMs == 0) return 0.0;
    const double n = static_cast<double>(m_decodeCount);
    const double total = static_cast<double>(m_decodeTotalMs);
    const double v = (static_cast<double>(m_decodeSquaresMs) - total * total / n) / n;
    return v > 0 ? std::sqrt(v) : 0.0;
}

int Ivra_VideoDecodePipeline::GetDroppedFrameCount() {
    std::lock_guard<std::mutex> lock(m_StatsMutex);
    return static_cast<int>(m_droppedCount);
}

}  // namespace Ivra::Video::Decoder
