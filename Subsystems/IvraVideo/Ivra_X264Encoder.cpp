#include "Subsystems/IvraVideo/Ivra_X264Encoder.h"

#include <x264.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "Subsystems/utility/Ivra_Log.h"

using namespace Platform::gfx;

namespace Ivra::Video::Encoder {

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_X264Encoder"};
#define X264_FAIL() s_log.Normal("false at line %d", __LINE__)
}  // namespace

Ivra_X264Encoder::Ivra_X264Encoder() = default;

Ivra_X264Encoder::~Ivra_X264Encoder() {
    if (m_encoder) x264_encoder_close(m_encoder);
    m_encoder = nullptr;
    m_reader.reset();
}

bool Ivra_X264Encoder::Initialize(const DevicePtr& device, const DeviceContextPtr& context) {
    if (!device || !context) return false;
    m_reader = TextureReader::Create(device, context);
    return m_reader != nullptr;
}

int32_t Ivra_X264Encoder::CalculateRateKbps(int32_t bitRate, uint32_t quality) {
    // 0 and -1 (and any other negative value) mean "not set".
    const double base = bitRate <= 0 ? 12000.0 : bitRate / 1000;
    const double factor = std::max(quality / 100.0, 0.25);
    return static_cast<int32_t>(base * factor);
}

bool Ivra_X264Encoder::Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) {
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) {
        X264_FAIL();
        return false;
    }
    if (m_encoder && width == m_width && height == m_height && bitRate == m_bitRate && quality == m_quality &&
        IsFullRange() == m_openFullRange) {
        return true;
    }
    if (m_encoder) {
        m_open = false;
        x264_encoder_close(m_encoder);
        m_encoder = nullptr;
    }
    m_width = 0;
    m_height = 0;
    m_bitRate = 0;

    x264_param_t param;
    std::memset(&param, 0, sizeof(param));
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
        X264_FAIL();
        return false;
    }
    const int32_t rate = CalculateRateKbps(bitRate, quality);
    param.i_log_level = X264_LOG_ERROR;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_NV12;
    param.i_dpb_size = 10;
    param.b_intra_refresh = 1;
    param.vui.b_fullrange = IsFullRange() ? 1 : 0;
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.i_bitrate = rate;
    param.rc.i_vbv_max_bitrate = rate;
    param.rc.i_vbv_buffer_size = static_cast<int>(rate * 2.5);
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    // Sliced threads, one per 960x540 of picture (4 at 1080p, at most 8 and the machine's cores): x264's
    // own choice (one and a half per core) spends more on waking its threads than on encoding on a busy
    // machine, and gives no lower latency.
    const int64_t pixels = int64_t(width) * height;
    int threads = int(std::clamp<int64_t>(pixels / (960 * 540), 1, 8));
    if (const unsigned cores = std::thread::hardware_concurrency(); cores > 0) threads = std::min(threads, int(cores));
    param.i_threads = threads;
    x264_param_apply_profile(&param, "baseline");

    m_encoder = x264_encoder_open(&param);
    if (!m_encoder) {
        X264_FAIL();
        return false;
    }
    m_openFullRange = IsFullRange();
    m_pts = 0;
    m_width = width;
    m_height = height;
    m_bitRate = bitRate;
    m_quality = quality;
    m_open = true;
    return true;
}

void Ivra_X264Encoder::ForceKeyFrame() {
    if (m_open) m_keyFrameRequest = true;
}

bool Ivra_X264Encoder::Encode(const Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t /*timeoutMs*/) {
    if (!m_encoder || !m_reader || !nv12) {
        X264_FAIL();
        return false;
    }
    Texture2DDesc desc;
    nv12->GetDesc(&desc);
    // x264 reads as many rows as it was opened for: a texture of another size would be read past its end.
    if (desc.Format != TextureFormat::NV12 || static_cast<int32_t>(desc.Width) != m_width ||
        static_cast<int32_t>(desc.Height) != m_height) {
        X264_FAIL();
        return false;
    }
    // Every texture of this layer lies in memory the encoder can read, and x264 copies the picture into
    // its own frame before x264_encoder_encode returns: the planes are read where they are, without the
    // read-back copy a texture in video memory would need. Nothing writes the texture meanwhile (the
    // capture loop converts and then encodes, one after the other).
    const Texture2D& frame = *nv12;
    const uint8_t* bits = frame.Bits();
    const uint32_t pitch = frame.RowPitch();
    if (!bits || pitch < desc.Width || frame.SizeBytes() < static_cast<size_t>(pitch) * desc.Height * 3 / 2) {
        X264_FAIL();
        return false;
    }

    x264_picture_t picture;
    x264_picture_init(&picture);
    if (m_keyFrameRequest.exchange(false)) {
        x264_encoder_intra_refresh(m_encoder);
        picture.i_type = X264_TYPE_IDR;
    }
    picture.i_pts = m_pts++;
    picture.img.i_csp = X264_CSP_NV12;
    picture.img.i_plane = 2;
    picture.img.plane[0] = const_cast<uint8_t*>(bits);
    picture.img.i_stride[0] = static_cast<int>(pitch);
    picture.img.plane[1] = const_cast<uint8_t*>(bits) + static_cast<size_t>(desc.Height) * pitch;
    picture.img.i_stride[1] = static_cast<int>(pitch);

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t encoded;
    const int size = x264_encoder_encode(m_encoder, &nals, &nalCount, &picture, &encoded);
    if (size < 0) {
        X264_FAIL();
        return false;
    }
    if (size == 0) return true;

    m_output.resize(static_cast<size_t>(size) + static_cast<size_t>(nalCount));
    size_t written = 0;
    for (int i = 0; i < nalCount; ++i) {
        const x264_nal_t& nal = nals[i];
        const bool shortStartCode = nal.i_payload > 2 && nal.p_payload[2] == 1;
        const size_t need = static_cast<size_t>(nal.i_payload) + (shortStartCode ? 1 : 0);
        if (written + need > m_output.size()) {
            X264_FAIL();
            return false;
        }
        if (shortStartCode) m_output[written++] = 0;
        std::memcpy(m_output.data() + written, nal.p_payload, static_cast<size_t>(nal.i_payload));
        written += static_cast<size_t>(nal.i_payload);
    }
    if (output) output(m_output.data(), written);
    return true;
}

}  // namespace Ivra::Video::Encoder
