#include "Subsystems/IvraVideo/Decoder/Ivra_MFDecoder.h"

#include <cstring>

#include "Platform/gfx/gfx.h"
#include "Subsystems/IvraVideo/Decoder/Ivra_DecoderFrameParser.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video::Decoder {

using namespace Platform::mf;

namespace {

constexpr wchar_t kTag[] = L"Ivra_MFDecoder";
std::atomic<bool> g_mfStarted{false};

#define IVRA_MF_FAIL(hr) log_m_format(kTag, "hr=0x%x at line %d", static_cast<unsigned>(hr), __LINE__)
#define IVRA_MF_WARN(hr) log_m_format(kTag, "[warn] hr=0x%x at line %d", static_cast<unsigned>(hr), __LINE__)

bool StartMediaFoundation() {
    if (g_mfStarted) return true;
    const HRESULT hr = MFStartup();
    if (hr < 0) {
        IVRA_MF_FAIL(hr);
        return false;
    }
    g_mfStarted = true;
    return true;
}

void Trace(const wchar_t* text) { debug_print(L"Ivra_MFDecoder", 0, L"%ls\n", text); }

}  // namespace

Ivra_MFDecoder::Ivra_MFDecoder() : m_timer([this] { TimerThread(); }) {}

Ivra_MFDecoder::~Ivra_MFDecoder() {
    if (m_transform) {
        EndStreaming();
        const HRESULT hr = m_transform->Shutdown();
        if (hr < 0) IVRA_MF_WARN(hr);
    }
    {
        std::lock_guard<std::mutex> l(m_timerMutex);
        m_timerQuit = true;
    }
    m_timerCv.notify_all();
    m_timer.join();
    m_transform.reset();
}

std::vector<Activate> Ivra_MFDecoder::MFActivateArrayToVector(const Activate* array, uint32_t count) {
    std::vector<Activate> v;
    for (uint32_t i = 0; array && i < count; ++i) v.push_back(array[i]);
    return v;
}

bool Ivra_MFDecoder::InitDecoder() {
    if (!StartMediaFoundation()) return false;
    Platform::gfx::DevicePtr device;
    Platform::gfx::DeviceContextPtr context;
    const bool haveDevice = Platform::gfx::CreateDevice(nullptr, &device, &context) == Platform::gfx::S_OK;
    std::vector<Activate> found;
    if (!haveDevice) {
        if (MFTEnumEx(MFT_ENUM_FLAG_SORTANDFILTER, Subtype::H264, Subtype::NV12, found) < 0) return false;
    } else {
        HRESULT hr = MFTEnum2(MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, 0, Subtype::H264, Subtype::NV12, found);
        if (hr < 0) log_m_format(kTag, "MFTEnum2 failed with hr = %d [0x%X]", hr, static_cast<unsigned>(hr));
        if (found.empty()) {
            hr = MFTEnumEx(MFT_ENUM_FLAG_SORTANDFILTER, Subtype::H264, Subtype::NV12, found);
            if (hr < 0) log_m_format(kTag, "MFTEnumEx failed with hr = %d [0x%X]", hr, static_cast<unsigned>(hr));
        }
    }
    for (const Activate& a : MFActivateArrayToVector(found.data(), static_cast<uint32_t>(found.size()))) {
        if (ActivateTransform(a)) {
            m_name = a.friendlyName;
            log_m_format(kTag, L"Successfully activated MF Decoder: [%ls]", m_name.c_str());
            return true;
        }
    }
    return false;
}

bool Ivra_MFDecoder::ActivateTransform(const Activate& a) {
    m_transform.reset();
    std::shared_ptr<Transform> t = a.activate ? a.activate() : nullptr;
    if (!t) return false;
    m_async = t->IsAsync();
    if (m_async) t->SetAsyncUnlock(true);
    HRESULT hr = t->SetLowLatencyMode(true);
    if (hr < 0) {
        IVRA_MF_FAIL(hr);
        return false;
    }
    uint32_t in = 0, out = 0;
    hr = t->GetStreamIDs(in, out);
    if (hr == E_NOTIMPL) {
        in = out = 0;
    } else if (hr < 0) {
        IVRA_MF_FAIL(hr);
        return false;
    }
    m_inputStream = in;
    m_outputStream = out;
    m_transform = std::move(t);
    return true;
}

bool Ivra_MFDecoder::Configure(int32_t width, int32_t height, int32_t hevc) {
    if (!StartMediaFoundation()) return false;
    m_streamKind = hevc;
    if (width <= 0 || height <= 0 || !m_transform) return false;
    if (width == m_width && height == m_height) {
        // Same size: nothing to change, but a stalled transform gets a fresh start instead of staying
        // stalled for the rest of the session.
        if (m_stalled) {
            EndStreaming();
            StartStreaming();
        }
        return true;
    }
    if (m_width != 0) EndStreaming();
    m_width = m_height = 0;
    m_inputBuffer.clear();

    HRESULT hr = m_transform->SetCodecValue("CODECAPI_AVLowLatencyMode", 1);
    if (hr < 0) IVRA_MF_WARN(hr);
    hr = m_transform->SetCodecValue("CODECAPI_AVDecVideoAcceleration_H264", 1);
    if (hr < 0) IVRA_MF_WARN(hr);

    const Subtype wanted = hevc == 1 ? Subtype::HEVC : Subtype::H264;
    MediaType in;
    in.subtype = wanted;
    in.width = static_cast<uint32_t>(width);
    in.height = static_cast<uint32_t>(height);
    in.frameRateNum = 60;
    in.frameRateMaxNum = 60;
    in.frameRateMinNum = 30;
    in.interlace = kInterlaceProgressive;
    in.lowLatencyKey = ~uint64_t(0);
    in.accelerationKey = ~uint32_t(0);
    if (m_transform->SetInputType(m_inputStream, in) < 0) {
        Trace(L"Initial input stream configuration failed.  Attempting again across all supported types...");
        MediaType offered;
        hr = m_transform->GetInputAvailableType(m_inputStream, 0, offered);
        if (hr < 0 || !offered.video || offered.subtype != wanted) return false;
        offered.width = in.width;
        offered.height = in.height;
        offered.frameRateNum = 60;
        offered.frameRateMaxNum = 60;
        offered.frameRateMinNum = 30;
        offered.interlace = kInterlaceProgressive;
        offered.lowLatencyKey = ~uint64_t(0);
        if (m_transform->SetInputType(m_inputStream, offered) < 0) return false;
    }
    MediaType out;
    out.subtype = Subtype::NV12;
    out.lowLatencyKey = ~uint64_t(0);
    out.width = in.width;
    out.height = in.height;
    out.frameRateNum = 60;
    out.frameRateMaxNum = 120;
    out.frameRateMinNum = 30;
    out.interlace = kInterlaceProgressive;
    if (m_transform->SetOutputType(m_outputStream, out) < 0) {
        Trace(L"Initial output stream configuration failed.  Attempting again across all supported types...");
        MediaType offered;
        hr = m_transform->GetOutputAvailableType(m_outputStream, 0, offered);
        if (hr < 0 || !offered.video || offered.subtype != Subtype::NV12) {
            Trace(L"Output Stream configuration thrown exception");
            return false;
        }
        offered.width = in.width;
        offered.height = in.height;
        offered.frameRateMaxNum = 60;
        offered.frameRateMinNum = 30;
        offered.frameRateNum = 60;
        offered.interlace = kInterlaceProgressive;
        if (m_transform->SetOutputType(m_outputStream, offered) < 0) {
            Trace(L"Output Stream configuration thrown exception");
            return false;
        }
    }
    Trace(L"Successfully initialized MF Decoder input and output streams");
    uint32_t size = 0;
    hr = m_transform->GetInputStreamInfo(m_inputStream, size);
    if (hr < 0) {
        IVRA_MF_FAIL(hr);
        return false;
    }
    m_inputBuffer.assign(std::max<size_t>(size, kMinInputBuffer), 0);
    m_width = width;
    m_height = height;
    m_outputWidth = in.width;
    m_outputHeight = in.height;
    StartStreaming();
    return true;
}

void Ivra_MFDecoder::StartStreaming() {
    if (!m_async || !m_transform) return;
    for (Message m : {Message::CommandFlush, Message::NotifyBeginStreaming, Message::NotifyStartOfStream}) {
        const HRESULT hr = m_transform->ProcessMessage(m);
        if (hr < 0) IVRA_MF_WARN(hr);
    }
    m_needInput = m_haveOutput = 0;
    m_stalled = false;
}

void Ivra_MFDecoder::EndStreaming() {
    if (!m_async || !m_transform) return;
    for (Message m : {Message::NotifyEndOfStream, Message::NotifyEndStreaming, Message::CommandFlush}) {
        const HRESULT hr = m_transform->ProcessMessage(m);
        if (hr < 0) IVRA_MF_WARN(hr);
    }
    Event e;
    while (m_transform->GetEventNoWait(e) == S_OK) {
    }
}

void Ivra_MFDecoder::TimerThread() {
    std::unique_lock<std::mutex> l(m_timerMutex);
    for (;;) {
        m_timerCv.wait(l, [&] { return m_timerQuit || m_timerArmed; });
        if (m_timerQuit) return;
        const uint64_t generation = m_timerGeneration;
        if (m_timerCv.wait_until(l, m_timerDeadline, [&] { return m_timerQuit || !m_timerArmed || m_timerGeneration != generation; })) {
            continue;
        }
        // Expired: release the wait with the stall event, tagged with its wait's generation.
        m_timerArmed = false;
        std::shared_ptr<Transform> t = m_transform;
        if (t) {
            Event e;
            e.type = MEExtendedType;
            e.extendedType = kStallEventType;
            e.value = generation;
            if (t->QueueEvent(e) < 0) IVRA_MF_WARN(E_FAIL);
        }
    }
}

bool Ivra_MFDecoder::WaitForTransformEvent(uint32_t timeoutMs) {
    if (m_stalled) return false;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> l(m_timerMutex);
        generation = ++m_timerGeneration;
        m_timerDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        m_timerArmed = true;
    }
    m_timerCv.notify_all();
    for (;;) {
        Event e;
        const HRESULT hr = m_transform->GetEvent(e);
        if (hr < 0) {
            std::lock_guard<std::mutex> l(m_timerMutex);
            m_timerArmed = false;
            IVRA_MF_FAIL(hr);
            return false;
        }
        if (e.type == MEExtendedType && e.extendedType == kStallEventType) {
            if (e.value != generation) continue;  // a late timer of an earlier wait
            m_stalled = true;
            return false;
        }
        {
            std::lock_guard<std::mutex> l(m_timerMutex);
            m_timerArmed = false;
        }
        m_timerCv.notify_all();
        if (e.type == METransformNeedInput) ++m_needInput;
        if (e.type == METransformHaveOutput) ++m_haveOutput;
        return true;
    }
}

bool Ivra_MFDecoder::HandleFormatChange() {
    for (uint32_t index = 0;; ++index) {
        MediaType t;
        if (m_transform->GetOutputAvailableType(m_outputStream, index, t) < 0) return false;
        if (!t.video || t.subtype != Subtype::NV12) {
            Trace(L"Output Stream configuration thrown exception");
            continue;
        }
        t.fixedSizeSamples = true;
        t.sampleSize = static_cast<uint32_t>(static_cast<uint64_t>(t.width) * t.height * 3 / 2);
        t.interlace = kInterlaceProgressive;
        if (m_transform->SetOutputType(m_outputStream, t) < 0) {
            Trace(L"Output Stream configuration thrown exception");
            continue;
        }
        m_lastOutputType = t;
        m_outputWidth = t.width;
        m_outputHeight = t.height;
        log_m_format(kTag, "Reconfigured Output Stream with new w: %d h: %d pixel ratio (%d/%d)", t.width, t.height,
                     t.parNum, t.parDen);
        return true;
    }
}

bool Ivra_MFDecoder::DecodeFrame(const uint8_t* bytes, uint64_t length, const DecodeCallback& callback,
                                 uint32_t timeoutMs) {
    if (!IsInitialized() || m_stalled || !m_transform || !bytes || length == 0) return false;
    // Length-prefixed frames become Annex B as for the software decoder.
    const uint8_t* data = bytes;
    size_t n = static_cast<size_t>(length);
    std::string error;
    size_t converted = 0;
    switch (ParseReceivedFrame(bytes, n, m_streamKind != 0, m_converted, converted, error)) {
    case FrameParseResult::Invalid:
        log_m(kTag, error.c_str());
        return false;
    case FrameParseResult::Converted:
        data = m_converted.data();
        n = converted;
        break;
    case FrameParseResult::PassThrough:
        break;
    }
    // A frame larger than the input buffer grows it (up to a bound) instead of being fed as zeros.
    if (n > m_inputBuffer.size()) {
        if (n > kMaxInputBuffer) return false;
        m_inputBuffer.resize(n);
    }
    std::memcpy(m_inputBuffer.data(), data, n);
    m_inputLength = n;

    if (m_async) {
        while (m_needInput == 0) {
            if (!WaitForTransformEvent(timeoutMs)) return false;
        }
    }
    HRESULT hr = m_transform->ProcessInput(m_inputStream, m_inputBuffer.data(), m_inputLength);
    if (hr < 0) {
        IVRA_MF_FAIL(hr);
        if (m_async && m_needInput > 0) --m_needInput;
        return false;
    }
    if (m_async) --m_needInput;
    if (m_async) {
        while (m_haveOutput == 0) {
            if (!WaitForTransformEvent(timeoutMs)) return false;
            // The transform asked for more input before it had a picture: nothing to show for this frame.
            if (m_haveOutput == 0 && m_needInput > 0) return true;
        }
    }
    uint32_t status = 0;
    std::vector<std::vector<uint8_t>> buffers;
    hr = m_transform->ProcessOutput(m_outputStream, status, buffers);
    if (hr < 0 && (status & kOutputStatusFormatChange)) {
        if (!HandleFormatChange()) return false;
        hr = m_transform->ProcessOutput(m_outputStream, status, buffers);
        if (hr < 0) {
            log_m_format(kTag, "m_Transform->ProcessOutput failed with hr = %d [0x%X]", hr, static_cast<unsigned>(hr));
            return false;
        }
    } else if (hr < 0) {
        log_m_format(kTag, "m_Transform->ProcessOutput failed with hr = %d [0x%X]", hr, static_cast<unsigned>(hr));
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return true;
        return false;
    }
    if (m_async && m_haveOutput > 0) --m_haveOutput;
    for (std::vector<uint8_t>& b : buffers) {
        if (callback) callback(b.data(), b.size());
    }
    return true;
}

}  // namespace Ivra::Video::Decoder
