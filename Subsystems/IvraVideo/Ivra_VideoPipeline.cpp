#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_EncoderPolicy.h"
#include "Subsystems/IvraVideo/Ivra_RGBToNV12.h"
#include "Subsystems/protocol/Ivra_FrameStages.h"
#include "Subsystems/protocol/Ivra_RDSDirectPack.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

using namespace Ivra::Video;
using Ivra::Video::Encoder::Ivra_VideoEncoder;
using namespace Platform::gfx;

// Implemented beside the locale code, so this unit stays free of Qt.
std::string IvraVideoCurrentCountryName();

namespace {

const Ivra::Logger::UnitLog s_log(L"Ivra_VideoPipeline");

constexpr uint32_t kEncodeTimeoutMs = 2000;
constexpr int64_t kFailureLineIntervalMs = 60000;

std::mutex g_processLock;
Ivra_PipelineClocks g_clocks;
int32_t g_lastAverage = 0;
uint64_t g_lastMaximum = 0;
double g_lastDeviation = 0.0;
int64_t g_lastFailureLine = 0;
int32_t g_failuresSinceLine = 0;
std::atomic<bool> g_colorProcessorFailureShown{false};

int64_t PerfCounter() {
    {
        std::lock_guard<std::mutex> lock(g_processLock);
        if (g_clocks.performanceCounter) return g_clocks.performanceCounter();
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
int64_t PerfFrequency() {
    std::lock_guard<std::mutex> lock(g_processLock);
    return g_clocks.performanceCounter ? g_clocks.performanceFrequency : 1000000000LL;
}
uint64_t TimeMs() {
    {
        std::lock_guard<std::mutex> lock(g_processLock);
        if (g_clocks.timeMs) return g_clocks.timeMs();
    }
    return GetTimeMs();
}
int64_t MonotonicMs() {
    {
        std::lock_guard<std::mutex> lock(g_processLock);
        if (g_clocks.monotonicMs) return g_clocks.monotonicMs();
    }
    return GetMonotonicTimeMs();
}

// Offset of the next 4-byte start code at or after from; length when there is none.
uint64_t FindStartCode(const uint8_t* d, uint64_t length, uint64_t from) {
    if (length < 4) return length;
    for (uint64_t i = from; i + 4 <= length; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return i;
    }
    return length;
}

int32_t EvenSize(int32_t v) { return 2 * static_cast<int32_t>(std::lround(v * 0.5)); }

}  // namespace

// ------------------------------------------------------------------------------------------------------

Ivra_VideoPipeline::Ivra_VideoPipeline(Ivra_VideoProgram& program, Ivra_VideoSession* mainSession)
    : m_program(program), m_ring(new uint8_t[kOutputRingBytes]), m_mainSession(mainSession) {
    m_perfFrequency = PerfFrequency();
    m_currentType.store(EncoderType::Undefined);
}

Ivra_VideoPipeline::~Ivra_VideoPipeline() {
    ReleaseEncoder();
    m_device.reset();
    m_context.reset();
    m_converter.reset();
    m_target.reset();
    m_currentType.store(EncoderType::Undefined);
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        m_extraSessions.clear();
        m_hasExtraSessions.store(false);
    }
    PublishStatistics();
}

void Ivra_VideoPipeline::ReleaseEncoder() {
    std::unique_ptr<Ivra_VideoEncoder> old;
    {
        std::lock_guard<std::mutex> lock(m_encoderLock);
        old = std::move(m_encoder);
    }
    // Destroyed with no lock of the output path held: an encoder that delivers on its own thread stops
    // that thread in its destructor, and the thread may be waiting for the output lock with a frame.
    old.reset();
}

void Ivra_VideoPipeline::ReserveEncodeContexts(size_t frames) {
    std::lock_guard<std::mutex> lock(m_encodeContextLock);
    if (m_encodeContexts.size() >= frames) return;
    // The frames still waiting keep their entries: consecutive numbers land on distinct places.
    std::vector<EncodeContext> grown(frames);
    for (const EncodeContext& c : m_encodeContexts)
        if (c.sequence != UINT64_MAX) grown[c.sequence % frames] = c;
    m_encodeContexts.swap(grown);
}

bool Ivra_VideoPipeline::TakeEncodeContext(uint64_t sequence, EncodeContext* context) {
    std::lock_guard<std::mutex> lock(m_encodeContextLock);
    if (m_encodeContexts.empty()) return false;
    const EncodeContext& c = m_encodeContexts[sequence % m_encodeContexts.size()];
    if (c.sequence != sequence) return false;
    *context = c;
    return true;
}

void Ivra_VideoPipeline::ForEachActiveSession(const std::function<void(Ivra_VideoSession&)>& f) {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    auto active = [](Ivra_VideoSession* s) { return s && s->isActiveWithDisplay(); };
    if (active(m_mainSession)) f(*m_mainSession);
    if (m_hasExtraSessions.load())
        for (Ivra_VideoSession* s : m_extraSessions)
            if (active(s)) f(*s);
}

int32_t Ivra_VideoPipeline::Configure(const DevicePtr& device, const DeviceContextPtr& context, int32_t width,
                                      int32_t height, int32_t a, int32_t b) {
    Ivra_VideoProgram& program = m_program;
    s_log.Normal("Attempting to Configure Video Pipeline");
    if (!device || !context || width == 0 || height == 0) {
        s_log.Normal("Invalid arguments specified to Configure.  Resetting and returning...");
        Reset();
        return GetState();
    }
    m_lastWidth = width;
    m_lastHeight = height;
    m_lastA = a;
    m_lastB = b;
    if (device != m_device || context != m_context) {
        s_log.Normal("Detected change in DirectX device components.  Resetting...");
        Reset();
        m_device = device;
        m_context = context;
    }
    if (program.rdpIsConnected() && m_framesSentSinceRestart.load() > 0) {
        program.rdpRestartStream();
        m_framesSentSinceRestart.store(0);
    }
    ForEachActiveSession([](Ivra_VideoSession& s) { s.mapDisplay(); });
    m_mirrored = program.isConfigurationMirrored();
    const int32_t evenWidth = EvenSize(width);
    const int32_t evenHeight = EvenSize(height);

    if (!m_converter) {
        auto converter = std::make_unique<Ivra_RGBToNV12>(device, context);
        if (Failed(converter->Init())) {
            converter.reset();
            s_log.Normal("ERROR:  Failed to initialize the color space processor!  Returning...");
            if (!g_colorProcessorFailureShown.exchange(true)) {
                ReportEncoderEvent(L"Color Space Processor Initialization Failure");
                // Posted to the main object: the capture thread never waits for the user.
                program.postErrorMessage(L"Ivra Display",
                                         L"Incompatible Display Adapter Detected! Unable to initialize the color space "
                                         L"pre-processor.  Please install the latest display drivers from your "
                                         L"hardware manufacturer.  ");
            }
            return GetState();
        }
        m_converter = std::move(converter);
    }

    ReleaseEncoder();
    m_currentType.store(EncoderType::Undefined);
    m_keyFramesDue.store(3);
    m_reconfigureRequested.store(false);
    m_frameNumber.store(0);

    const std::vector<EncoderType> order = Ivra_EncoderPolicy::GetEncoderOrder(device, GetMainInstance(), m_program);
    const int32_t limit = GetMaxEncodeFailuresUntilBlacklist();
    std::unique_ptr<Ivra_VideoEncoder> chosen;
    EncoderType chosenType = EncoderType::Undefined;
    for (size_t idx = 0; idx < order.size(); ++idx) {
        const EncoderType type = order[idx];
        const std::wstring name = Ivra_EncoderPolicy::GetEncoderName(type);
        s_log.Normal(L"Attempting to create and initialize the [%ls] encoder", name.c_str());
        if (limit > 0 && GetFailureCount(type) >= static_cast<uint32_t>(limit)) {
            s_log.Normal("Encoder %s - Blacklisted", WideToUtf8(name).c_str());
            {
                // The event names the type being skipped.
                const EncoderType keep = m_currentType.exchange(type);
                ReportEncoderEvent(L"Blacklisted");
                m_currentType.store(keep);
            }
            continue;
        }
        if (type == EncoderType::LegacyX264) {
            // In its own place the legacy type ends the walk; put first by a forcing switch it is skipped,
            // so the rest of the order still gives an encoder.
            bool forcedAhead = false;
            for (size_t later = idx + 1; later < order.size(); ++later)
                if (order[later] == EncoderType::LegacyX264) forcedAhead = true;
            if (forcedAhead) continue;
            break;
        }
        std::unique_ptr<Ivra_VideoEncoder> encoder = CreateEncoder(type, device, context);
        if (!encoder) {
            s_log.Normal(L"  Failed to create instance for the [%ls] encoder.", name.c_str());
            continue;
        }
        std::string message;
        if (!encoder->IsGPUDriverUpToDateForEncoder(message) && !m_driverDialogShown) {
            if (program.mainObjectExists()) program.showGPUDriverOutdatedDialog(Utf8ToWide(message));
            m_driverDialogShown = true;
        }
        if (m_converter->GetProbedRange() != 0) encoder->SetColorRange(m_converter->GetProbedRange());
        if (encoder->Configure(evenWidth, evenHeight, m_bitRate.load(), m_quality.load())) {
            s_log.Normal("%s", ("  Encoding with the [" + encoder->GetName() + "] Encoder").c_str());
            s_log.Normal("  Encoder Configuration: [%d x %d] Bit Rate = [%.3f MBPS]", evenWidth, evenHeight,
                         m_bitRate.load() * 0.000001);
            m_hevc.store(IsHEVCKind(encoder->GetEncoderKind()));
            chosen = std::move(encoder);
            chosenType = type;
            break;
        }
        s_log.Normal(L"  Failed to initialize the [%ls] encoder.", name.c_str());
    }
    if (chosen) {
        const std::string shortName = chosen->GetName();
        const bool x264Kind = chosen->GetEncoderKind() == EncoderKind::X264;
        {
            std::lock_guard<std::mutex> lock(m_encoderLock);
            m_encoder = std::move(chosen);
        }
        m_currentType.store(chosenType);
        ReportEncoderUse(shortName, x264Kind);
    } else {
        s_log.Normal("ERROR - Failed to create any encoder!");
    }

    Texture2DDesc have;
    if (m_target) m_target->GetDesc(&have);
    if (!m_target || have.Width != static_cast<uint32_t>(evenWidth) || have.Height != static_cast<uint32_t>(evenHeight)) {
        s_log.Normal("Creating target surface for NV12 to RGB processing.");
        m_target.reset();
        Texture2DDesc d;
        d.Width = static_cast<uint32_t>(evenWidth);
        d.Height = static_cast<uint32_t>(evenHeight);
        d.Format = TextureFormat::NV12;
        d.BindFlags = BIND_RENDER_TARGET;
        const HRESULT hr = device->CreateTexture2D(d, nullptr, &m_target);
        if (Failed(hr) || !m_target) {
            s_log.Normal("device->CreateTexture2D failed with error code = [%d]", hr);
            m_target.reset();
            ReleaseEncoder();
            m_currentType.store(EncoderType::Undefined);
            return GetState();
        }
    }
    m_encodedWidth.store(evenWidth);
    m_encodedHeight.store(evenHeight);
    ForEachActiveSession([&](Ivra_VideoSession& s) { s.setEncodedSize(evenWidth, evenHeight); });
    // A fresh frame of the desktop comes with the next damage or the periodic re-encode; nothing to ask.
    {
        Ivra_VideoSession* main = GetMainSession();
        if (main && program.mainObjectExists() && main->isActiveRDPSession())
            program.reportConnectionStreaming(main->connectionId());
    }
    s_log.Normal("Finished video pipeline configuration.");
    return GetState();
}

int32_t Ivra_VideoPipeline::GetState() {
    {
        std::lock_guard<std::mutex> lock(m_encoderLock);
        if (m_encoder && m_encoder->IsInitialized()) return kPipelineReadyToEncode;
    }
    return m_converter ? kPipelineReadyToProcess : kPipelineNotReady;
}

namespace {
// Adds the calling thread's CPU time over its life to a stage's counter.
class StageClock {
public:
    explicit StageClock(std::atomic<uint64_t>& total) : m_total(total), m_start(GetThreadCpuTimeNs()) {}
    ~StageClock() { m_total.fetch_add(GetThreadCpuTimeNs() - m_start); }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    std::atomic<uint64_t>& m_total;
    uint64_t m_start;
};
}  // namespace

bool Ivra_VideoPipeline::ConvertInto(const Texture2DPtr& source, const Rect* rows) {
    const int32_t range = m_converter->GetProbedRange();
    const HRESULT hr = m_converter->Convert(source, m_target, nullptr, nullptr, range, rows);
    if (Failed(hr)) {
        s_log.Normal("hr=0x%x at line %d", static_cast<unsigned>(hr), __LINE__);
        m_convertedSource.reset();
        return false;
    }
    m_frameConverted = true;
    // The range as the conversion used it (the first conversion probes it).
    const int32_t used = m_converter->GetProbedRange();
    if (used != range) {
        m_convertedSource.reset();
    } else {
        m_convertedSource = source;
        m_convertedTarget = m_target;
        m_convertedRange = used;
    }
    if (m_encoder && m_encoder->GetColorRange() != used) {
        m_encoder->SetColorRange(used);
        m_reconfigureRequested.store(true);
    }
    return true;
}

bool Ivra_VideoPipeline::ConvertFrame(const Texture2DPtr& source, Texture2DPtr* target) {
    const StageClock clock(m_convertCpuNs);
    if (!m_converter || !m_target) {
        s_log.Normal("false at line %d", __LINE__);
        return false;
    }
    if (source && !ConvertInto(source, nullptr)) return false;
    if (target) *target = m_target;
    return true;
}

bool Ivra_VideoPipeline::ConvertFrameChanged(const Texture2DPtr& source, const Rect& changed) {
    const StageClock clock(m_convertCpuNs);
    if (!m_converter || !m_target || !source) {
        s_log.Normal("false at line %d", __LINE__);
        return false;
    }
    Texture2DDesc sd, td;
    source->GetDesc(&sd);
    m_target->GetDesc(&td);
    const bool kept = m_frameConverted && m_convertedSource.lock() == source && m_convertedTarget.lock() == m_target &&
                      m_convertedRange == m_converter->GetProbedRange() && sd.Width == td.Width &&
                      sd.Height == td.Height;
    if (!kept) return ConvertInto(source, nullptr);
    // Whole row pairs (a chroma row is made of two luma rows) and columns in steps of 32 pixels (whole
    // chroma pairs, and rows of the planes that start aligned for the wide stores).
    const int32_t width = static_cast<int32_t>(td.Width), height = static_cast<int32_t>(td.Height);
    const int32_t top = std::clamp<int32_t>(changed.top, 0, height) & ~1;
    const int32_t bottom = std::min<int32_t>(height, (std::clamp<int32_t>(changed.bottom, 0, height) + 1) & ~1);
    const int32_t left = std::clamp<int32_t>(changed.left, 0, width) & ~31;
    const int32_t right = std::min<int32_t>(width, (std::clamp<int32_t>(changed.right, 0, width) + 31) & ~31);
    if (top >= bottom || left >= right) return true;
    const Rect area{left, top, right, bottom};
    const bool all = left == 0 && top == 0 && right == width && bottom == height;
    return ConvertInto(source, all ? nullptr : &area);
}

bool Ivra_VideoPipeline::EncodeFrame(uint64_t captureTimeMs) {
    if (!m_frameConverted || !m_encoder) {
        s_log.Normal("false at line %d", __LINE__);
        return false;
    }
    const int32_t wanted = m_bitRate.load();
    if (m_encoder->GetBitRate() != wanted) {
        s_log.Detailed("Reconfiguring Encoder with new bit rate [%d]\n", wanted);
        if (!m_encoder->Configure(m_encodedWidth.load(), m_encodedHeight.load(), wanted, m_quality.load()))
            m_reconfigureRequested.store(true);
    }
    if (m_reconfigureRequested.load()) {
        Configure(m_device, m_context, m_lastWidth, m_lastHeight, m_lastA, m_lastB);
        if (!m_encoder || !m_encoder->IsInitialized()) {
            s_log.Normal("false at line %d", __LINE__);
            return false;
        }
    }
    if (m_keyFramesDue.load() > 0) {
        const int64_t now = PerfCounter();
        if (now - m_lastKeyFrameCounter >= m_perfFrequency) {
            m_encoder->ForceKeyFrame();
            m_lastKeyFrameCounter = now;
            m_keyFramesDue.fetch_sub(1);
        }
    }
    return EncodeWithCurrent(captureTimeMs);
}

bool Ivra_VideoPipeline::EncodeWithCurrent(uint64_t captureTimeMs) {
    // The capture loop converts the frame right before it asks for the encode.
    Ivra::Protocol::RDS::Ivra_FrameStages::Process().Stamp(Ivra::Protocol::RDS::FrameStage::Converted, captureTimeMs);
    const uint64_t start = TimeMs();
    const EncoderKind kind = m_encoder->GetEncoderKind();
    const EncoderType type = m_currentType.load();
    // The frame's values wait in a ring with room for every frame the encoder can hold, so that the
    // callable carries only a number (it stays within the function object's own storage: no allocation
    // per frame) and an encoder that delivers later on its own thread still finds the values of its frame.
    // One place more than the encoder holds: an output being delivered has left the encoder already.
    ReserveEncodeContexts(static_cast<size_t>(std::max<uint32_t>(m_encoder->GetMaxFramesInFlight(), 1)) + 1);
    const uint64_t sequence = m_encodeSequence;
    m_encodingKind.store(kind);
    {
        std::lock_guard<std::mutex> lock(m_encodeContextLock);
        EncodeContext& c = m_encodeContexts[sequence % m_encodeContexts.size()];
        c.sequence = sequence;
        c.captureTimeMs = captureTimeMs;
        c.startMs = start;
        c.kind = kind;
    }
    const bool ok = m_encoder->Encode(
        m_target,
        [this, sequence](const uint8_t* data, uint64_t size) {
            EncodeContext c;
            if (!TakeEncodeContext(sequence, &c)) {
                // Never sent with another frame's time: the output goes out stamped now.
                s_log.Detailed("No encode context for frame %llu", static_cast<unsigned long long>(sequence));
                c.captureTimeMs = TimeMs();
                c.startMs = c.captureTimeMs;
                c.kind = m_encodingKind.load();
            }
            OnEncodedData(data, size, c.captureTimeMs, c.startMs, c.kind);
        },
        kEncodeTimeoutMs);
    if (ok) {
        // A frame the encoder refused holds no place: its entry is written over by the next one.
        ++m_encodeSequence;
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_failures[type] = 0;
        return true;
    }
    m_failedEncodes.fetch_add(1);
    bool hadEntry;
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        auto it = m_failures.find(type);
        hadEntry = it != m_failures.end();
        if (!hadEntry) {
            m_failures[type] = 1;
        } else if (it->second != UINT32_MAX) {
            ++it->second;
        }
    }
    bool logLine = false;
    int32_t number = 0;
    {
        std::lock_guard<std::mutex> lock(g_processLock);
        if (!hadEntry) {
            g_failuresSinceLine = 1;
        } else if (g_failuresSinceLine < INT32_MAX) {
            ++g_failuresSinceLine;
        }
        number = g_failuresSinceLine;
    }
    const int64_t now = MonotonicMs();
    {
        std::lock_guard<std::mutex> lock(g_processLock);
        if (now - g_lastFailureLine > kFailureLineIntervalMs) {
            logLine = true;
            g_lastFailureLine = now;
            g_failuresSinceLine = 0;
        }
    }
    if (logLine) {
        s_log.Normal("Encoder %s - Frame encoding failure, failure count %d",
                     WideToUtf8(Ivra_EncoderPolicy::GetEncoderName(type)).c_str(), number);
        if (!m_encodeFailureReported) {
            m_encodeFailureReported = true;
            ReportEncoderEvent(L"Failure encoding frame");
        }
    }
    RequestReconfigure();
    return false;
}

void Ivra_VideoPipeline::Reset() {
    m_device.reset();
    m_context.reset();
    m_converter.reset();
    m_target.reset();
    ReleaseEncoder();
    m_currentType.store(EncoderType::Undefined);
    {
        std::lock_guard<std::mutex> lock(m_outputLock);
        m_windowBytes1s = 0;
        m_windowBytes60s = 0;
    }
    PublishStatistics();
}

void Ivra_VideoPipeline::PublishStatistics() {
    const int32_t average = GetAverageEncodeTime();
    const uint64_t maximum = GetMaxEncodeTime();
    const double deviation = GetEncodeTimeDeviation();
    std::lock_guard<std::mutex> lock(g_processLock);
    g_lastAverage = average;
    g_lastMaximum = maximum;
    g_lastDeviation = deviation;
}

void Ivra_VideoPipeline::GetLastPublishedStatistics(int32_t* average, uint64_t* maximum, double* deviation) {
    std::lock_guard<std::mutex> lock(g_processLock);
    if (average) *average = g_lastAverage;
    if (maximum) *maximum = g_lastMaximum;
    if (deviation) *deviation = g_lastDeviation;
}

void Ivra_VideoPipeline::SetQuality(uint32_t quality) {
    m_quality.store(quality > 100 ? 100 : quality);
    RequestReconfigure();
}

void Ivra_VideoPipeline::ForceKeyFrame() {
    std::lock_guard<std::mutex> lock(m_encoderLock);
    if (m_encoder) m_encoder->ForceKeyFrame();
}

void Ivra_VideoPipeline::ReportEncoderEvent(const std::wstring& text) {
    if (!m_program.mainObjectExists()) return;
    m_program.reportGenericAnalyticEvent(L"Encoder " + Ivra_EncoderPolicy::GetEncoderName(m_currentType.load()) + L" - " + text);
}

bool Ivra_VideoPipeline::GetEncodedSize(int32_t* width, int32_t* height) {
    std::lock_guard<std::mutex> lock(m_encoderLock);
    if (width) *width = m_encodedWidth.load();
    if (height) *height = m_encodedHeight.load();
    return m_encoder != nullptr;
}

std::wstring Ivra_VideoPipeline::GetEncoderName() {
    std::lock_guard<std::mutex> lock(m_encoderLock);
    return m_encoder ? Utf8ToWide(m_encoder->GetName()) : std::wstring();
}

int32_t Ivra_VideoPipeline::GetAverageEncodeTime() {
    const uint64_t n = m_encodeCount.load();
    if (n == 0) return 0;
    return static_cast<int32_t>(m_encodeSum.load() / static_cast<int64_t>(n));
}

double Ivra_VideoPipeline::GetEncodeTimeDeviation() {
    const uint64_t n = m_encodeCount.load();
    const uint64_t squares = m_encodeSumSquares.load();
    if (n == 0 || squares == 0) return 0.0;
    const double sum = static_cast<double>(m_encodeSum.load());
    const double v = (static_cast<double>(squares) - sum * sum / static_cast<double>(n)) / static_cast<double>(n);
    return v > 0 ? std::sqrt(v) : 0.0;
}

void Ivra_VideoPipeline::SetCursorHidden(int32_t hidden) {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    if (m_mainSession && m_mainSession->isActiveRDPSession()) m_mainSession->setCursorHidden(hidden);
    if (m_hasExtraSessions.load())
        for (Ivra_VideoSession* s : m_extraSessions)
            if (s->isActiveRDPSession()) s->setCursorHidden(hidden);
}

void Ivra_VideoPipeline::AddSession(Ivra_VideoSession& session) {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    m_extraSessions.insert(&session);
    m_hasExtraSessions.store(true);
}

void Ivra_VideoPipeline::RemoveSession(Ivra_VideoSession& session) {
    // Taking the lock waits for a frame being sent to the sessions: after this returns the removed one
    // is never used again.
    std::lock_guard<std::mutex> lock(m_sessionLock);
    if (&session != m_mainSession) {
        m_extraSessions.erase(&session);
    } else if (!m_extraSessions.empty()) {
        m_mainSession = *m_extraSessions.begin();
        m_extraSessions.erase(m_extraSessions.begin());
    } else {
        m_mainSession = nullptr;
    }
    m_hasExtraSessions.store(!m_extraSessions.empty());
}

Ivra_VideoSession* Ivra_VideoPipeline::GetMainSession() {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    return m_mainSession;
}

IvraInstance* Ivra_VideoPipeline::GetMainInstance() {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    return m_mainSession ? m_mainSession->instance() : nullptr;
}

uint32_t Ivra_VideoPipeline::GetFailureCount(EncoderType type) {
    std::lock_guard<std::mutex> lock(m_failureLock);
    auto it = m_failures.find(type);
    return it == m_failures.end() ? 0 : it->second;
}

int64_t Ivra_VideoPipeline::NormaliseAnnexB(uint8_t* d, uint64_t length) {
    uint64_t pos = FindStartCode(d, length, 0);
    int64_t firstParameterSet = -1;
    int64_t sendStart = -1;
    while (pos < length) {
        const uint64_t next = FindStartCode(d, length, pos + 5);
        if (pos + 4 >= length) break;
        const uint8_t type = d[pos + 4] & 0x1F;
        if (type == 7 || type == 8) {
            d[pos + 4] = type == 7 ? 0x67 : 0x68;
            if (firstParameterSet < 0) firstParameterSet = static_cast<int64_t>(pos);
        } else if (type != 9) {
            sendStart = static_cast<int64_t>(pos);
            break;
        }
        pos = next;
    }
    // Every parameter set goes out with the frame: from the first one seen, else from the slice.
    if (firstParameterSet >= 0 && (sendStart < 0 || firstParameterSet < sendStart)) sendStart = firstParameterSet;
    return sendStart;
}

bool Ivra_VideoPipeline::OnEncodedData(const uint8_t* data, uint64_t length, uint64_t captureTimeMs, uint64_t startMs,
                                       EncoderKind kind) {
    auto& stages = Ivra::Protocol::RDS::Ivra_FrameStages::Process();
    stages.Stamp(Ivra::Protocol::RDS::FrameStage::Encoded, captureTimeMs);
    std::lock_guard<std::mutex> lock(m_outputLock);
    m_outputKind = kind;
    bool result = false;
    if (kind != EncoderKind::MediaFoundation) {
        result = SendEncodedFrame(data, length, captureTimeMs);
    } else {
        // The header bytes are rewritten in place: the encoder's buffer is ours during the call.
        uint8_t* writable = const_cast<uint8_t*>(data);
        const int64_t start = NormaliseAnnexB(writable, length);
        if (start >= 0)
            result = SendEncodedFrame(data + start, length - static_cast<uint64_t>(start), captureTimeMs);
    }
    stages.Stamp(Ivra::Protocol::RDS::FrameStage::Sent, captureTimeMs);
    const uint64_t now = TimeMs();
    const int64_t t = now > startMs ? static_cast<int64_t>(now - startMs) : 0;
    m_encodeCount.fetch_add(1);
    m_encodeSum.fetch_add(t);
    m_encodeSumSquares.fetch_add(static_cast<uint64_t>(t) * static_cast<uint64_t>(t));
    if (static_cast<uint64_t>(t) > m_encodeMax.load()) m_encodeMax.store(static_cast<uint64_t>(t));
    m_frameNumber.fetch_add(1);
    return result;
}

bool Ivra_VideoPipeline::SendEncodedFrame(const uint8_t* data, uint64_t length, uint64_t captureTimeMs) {
    const StageClock clock(m_sendCpuNs);
    m_windowBytes1s += length;
    m_windowBytes60s += length;
    const uint64_t now = TimeMs();
    if (now - m_windowStart1s >= 1000) {
        m_currentMbps.store(static_cast<float>(m_windowBytes1s * 0.000008));
        m_windowStart1s = TimeMs();
        m_windowBytes1s = 0;
    }
    if (now - m_windowStart60s >= 60000) {
        m_averageMbps.store(static_cast<float>(m_windowBytes60s) * 1.3333334e-7f);
        m_windowStart60s = TimeMs();
        m_windowBytes60s = 0;
    }
    bool result = true;
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        result = SendToSession(m_mainSession, data, length, captureTimeMs);
        if (m_hasExtraSessions.load()) {
            for (Ivra_VideoSession* s : m_extraSessions) {
                if (s->isActiveWithDisplay()) result = SendToSession(s, data, length, captureTimeMs) && result;
            }
        }
    }
    m_framesSentSinceRestart.fetch_add(1);
    m_framesSent.fetch_add(1);
    return result;
}

bool Ivra_VideoPipeline::SendToSession(Ivra_VideoSession* session, const uint8_t* data, uint64_t length,
                                       uint64_t captureTimeMs) {
    namespace RDS = Ivra::Protocol::RDS;
    if (!session) return true;
    if (session->isPaused()) {
        s_log.Detailed("Output Stream is paused for this instance.  Not sending video data.");
        return true;
    }
    if (session->isActiveDirectSession() && m_encodedWidth.load() > 0) {
        const bool jpeg = m_outputKind == EncoderKind::JPEG;
        const size_t headerBytes = jpeg ? RDS::kDirectJpegFrameHeaderBytes : RDS::kDirectVideoFrameHeaderBytes;
        const size_t packetLength = headerBytes + length;
        if (packetLength > INT32_MAX) return false;
        uint8_t* p = AllocateOutputPacket(packetLength + kDirectPacketSpare);
        if (!p) return false;
        const uint32_t frame = m_frameNumber.load();
        if (jpeg) {
            RDS::PackDirectJpegFrameHeader(p, frame, length, m_mirrored);
        } else {
            RDS::PackDirectVideoFrameHeader(p, frame, length, m_hevc.load(),
                                            static_cast<uint32_t>(m_encodedWidth.load()),
                                            static_cast<uint32_t>(m_encodedHeight.load()), m_mirrored);
        }
        std::memcpy(p + headerBytes, data, length);
        session->sendDirectFrame(p, static_cast<int32_t>(packetLength));
        return true;
    }
    if (session->isActiveRDPSession())
        session->sendVideoData(data, static_cast<int32_t>(length), m_hevc.load() ? VideoCodec::HEVC : VideoCodec::H264,
                               captureTimeMs, m_encodedWidth.load(), m_encodedHeight.load());
    return true;
}

uint8_t* Ivra_VideoPipeline::AllocateOutputPacket(size_t size) {
    if (m_ringOffset + size <= kOutputRingBytes) {
        uint8_t* p = m_ring.get() + m_ringOffset;
        m_ringOffset += size;
        return p;
    }
    if (size <= kOutputRingBytes) {
        m_ringOffset = size;
        return m_ring.get();
    }
    s_log.Normal("Packet too large!");
    return nullptr;
}

void Ivra_VideoPipeline::ReportEncoderUse(const std::string& shortName, bool reportToService) {
    m_program.setMainSetting("IvraLastEncoder", shortName);
    if (reportToService) {
        s_log.Detailed("Reporting Encoder Usage to Back End.");
        m_program.updateStreamInfo(IvraVideoCurrentCountryName(), shortName);
        s_log.Detailed("Finished Reporting Encoder Usage to Back End.");
    }
}

void Ivra_VideoPipeline::SetClocks(Ivra_PipelineClocks clocks) {
    std::lock_guard<std::mutex> lock(g_processLock);
    g_clocks = std::move(clocks);
}

void Ivra_VideoPipeline::ResetProcessState() {
    std::lock_guard<std::mutex> lock(g_processLock);
    g_lastFailureLine = 0;
    g_failuresSinceLine = 0;
    g_colorProcessorFailureShown.store(false);
}

int32_t GetMaxEncodeDimension(Ivra_EncoderPolicyPort& policy) { return IsHEVCCapableGPUEnabled(policy) ? 8192 : 3840; }
