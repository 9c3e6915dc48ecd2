#include "Subsystems/IvraVideo/Ivra_JPEGEncoder.h"

#include <turbojpeg.h>

#include <cstring>

#include "Subsystems/utility/Ivra_Log.h"

using namespace Platform::gfx;

namespace Ivra::Video::Encoder {

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_JPEGEncoder"};
#define JPEG_FAIL() s_log.Normal("false at line %d", __LINE__)
}  // namespace

Ivra_JPEGEncoder::Ivra_JPEGEncoder() = default;

Ivra_JPEGEncoder::~Ivra_JPEGEncoder() {
    if (m_compressor) tjDestroy(m_compressor);
    m_compressor = nullptr;
    m_reader.reset();
}

bool Ivra_JPEGEncoder::Initialize(const DevicePtr& device, const DeviceContextPtr& context) {
    m_reader = TextureReader::Create(device, context);
    if (!m_reader) {
        JPEG_FAIL();
        return false;
    }
    if (!m_compressor) m_compressor = tjInitCompress();
    if (!m_compressor) {
        JPEG_FAIL();
        return false;
    }
    return true;
}

void Ivra_JPEGEncoder::CalculateCompressionQuality() {
    m_qualityLevel = static_cast<int>(m_quality / 100.0 * 94.0);
    debug_print(L"Ivra_JPEGEncoder::CalculateCompressionQuality", __LINE__, L"Using JPEG Compression quality level = [%d]\n",
                m_qualityLevel);
}

bool Ivra_JPEGEncoder::Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) {
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) {
        JPEG_FAIL();
        return false;
    }
    m_planar.resize(tjBufSizeYUV(width, height, TJSAMP_420));
    m_output.resize(tjBufSize(width, height, TJSAMP_420));
    m_width = width;
    m_height = height;
    m_bitRate = bitRate;
    m_quality = quality > 100 ? 100 : quality;
    CalculateCompressionQuality();
    return true;
}

bool Ivra_JPEGEncoder::Encode(const Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t /*timeoutMs*/) {
    if (!m_reader || !m_compressor || !nv12 || !IsInitialized()) {
        JPEG_FAIL();
        return false;
    }
    Texture2DDesc desc;
    nv12->GetDesc(&desc);
    // The buffers are sized for the configured picture; another size would overrun them.
    if (desc.Format != TextureFormat::NV12 || static_cast<int32_t>(desc.Width) != m_width ||
        static_cast<int32_t>(desc.Height) != m_height) {
        JPEG_FAIL();
        return false;
    }
    std::unique_ptr<MappedTexture> mapped = m_reader->Read(nv12);
    if (!mapped) {
        JPEG_FAIL();
        return false;
    }
    const uint32_t w = m_reader->Width();
    const uint32_t h = m_reader->Height();
    const uint32_t pitch = mapped->RowPitch();
    const uint8_t* src = mapped->Data();
    uint8_t* yPlane = m_planar.data();
    for (uint32_t row = 0; row < h; ++row) std::memcpy(yPlane + static_cast<size_t>(row) * w, src + static_cast<size_t>(row) * pitch, w);
    uint8_t* uPlane = yPlane + static_cast<size_t>(w) * h;
    uint8_t* vPlane = uPlane + static_cast<size_t>(w) * h / 4;
    const uint8_t* chroma = src + static_cast<size_t>(pitch) * h;
    const uint32_t cw = w / 2;
    for (uint32_t row = 0; row < h / 2; ++row) {
        const uint8_t* in = chroma + static_cast<size_t>(row) * pitch;
        uint8_t* u = uPlane + static_cast<size_t>(row) * cw;
        uint8_t* v = vPlane + static_cast<size_t>(row) * cw;
        for (uint32_t x = 0; x < cw; ++x) {
            u[x] = in[2 * x];
            v[x] = in[2 * x + 1];
        }
    }
    unsigned char* out = m_output.data();
    unsigned long jpegSize = m_output.size();
    const int rc = tjCompressFromYUV(m_compressor, m_planar.data(), static_cast<int>(w), 1, static_cast<int>(h), TJSAMP_420,
                                     &out, &jpegSize, m_qualityLevel, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    mapped.reset();
    if (rc != 0) {
        JPEG_FAIL();
        return false;
    }
    if (output) output(m_output.data(), jpegSize);
    return true;
}

}  // namespace Ivra::Video::Encoder
