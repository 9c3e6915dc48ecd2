#include "Subsystems/IvraVideo/Ivra_RGBToNV12.h"

#include <vector>

#include "Subsystems/utility/Ivra_Log.h"

using namespace Platform::gfx;

namespace Ivra::Video {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RGBToNV12"};

void InitError(HRESULT hr, const char* step, int line) {
    s_log.Normal("Ivra::Video::Ivra_RGBToNV12::Init: Error 0x%08x in %s at line %d in file %s\n",
                 static_cast<unsigned>(hr), step, line, __FILE__);
}

void ConvertError(HRESULT hr, const char* step, int line) {
    s_log.Normal("Ivra::Video::Ivra_RGBToNV12::Convert: Error 0x%08x in %s at line %d in file %s\n",
                 static_cast<unsigned>(hr), step, line, __FILE__);
}

}  // namespace

Ivra_RGBToNV12::Ivra_RGBToNV12(DevicePtr device, DeviceContextPtr context)
    : m_device(std::move(device)), m_context(std::move(context)) {}

Ivra_RGBToNV12::~Ivra_RGBToNV12() { Release(); }

HRESULT Ivra_RGBToNV12::Init() {
    s_log.Detailed(L"Initializing NV12 converter");
    if (!m_device || !m_context) {
        s_log.Detailed(L"Failure in getting interface for video device");
        InitError(E_POINTER, "QAI for ID3D11VideoDevice", 170);
        return E_POINTER;
    }
    HRESULT hr = m_device->QueryVideoDevice(&m_videoDevice);
    if (Failed(hr)) {
        s_log.Detailed(L"Failure in getting interface for video device");
        InitError(hr, "QAI for ID3D11VideoDevice", 170);
        return hr;
    }
    hr = m_context->QueryVideoContext(&m_videoContext);
    if (Failed(hr)) {
        s_log.Detailed(L"Failure in getting interface for video device context");
        InitError(hr, "QAI for ID3D11VideoContext", 180);
    }
    return hr;
}

void Ivra_RGBToNV12::DropUnusedViews() {
    // A view holds its texture; when nobody else does, the target is gone and so is the need for its view.
    for (auto it = m_outputViews.begin(); it != m_outputViews.end();) {
        if (!it->second || it->second->Texture().use_count() <= 1) {
            it = m_outputViews.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT Ivra_RGBToNV12::Convert(const Texture2DPtr& source, const Texture2DPtr& target, const Rect* sourceRect,
                                const Rect* targetRect, int32_t range, const Rect* outputRect) {
    if (!m_videoDevice || !m_videoContext) {
        ConvertError(E_POINTER, "CreateVideoProcessorEnumerator", 242);
        return E_POINTER;
    }
    if (!source || !target) {
        ConvertError(E_INVALIDARG, "CreateVideoProcessInputView", 257);
        return E_INVALIDARG;
    }
    // The probe converts its own small picture; it runs before this frame's processor and views are made,
    // so this frame is converted at its own size.
    if (range == 0) range = m_probedRange != 0 ? m_probedRange : GetDriverStudioNominalRange();

    DropUnusedViews();

    Texture2DDesc sd, td;
    source->GetDesc(&sd);
    target->GetDesc(&td);
    if (!m_processor || sd.Width != m_sourceDesc.Width || sd.Height != m_sourceDesc.Height ||
        td.Width != m_targetDesc.Width || td.Height != m_targetDesc.Height) {
        m_processor.reset();
        m_enumerator.reset();
        m_sourceDesc = sd;
        m_targetDesc = td;
        VideoProcessorContentDesc cd;
        cd.InputFrameFormat = FrameFormat::Progressive;
        cd.InputFrameRate = {1, 1};
        cd.InputWidth = sd.Width;
        cd.InputHeight = sd.Height;
        cd.OutputFrameRate = {1, 1};
        cd.OutputWidth = td.Width;
        cd.OutputHeight = td.Height;
        cd.Usage = VideoUsage::PlaybackNormal;
        HRESULT hr = m_videoDevice->CreateVideoProcessorEnumerator(cd, &m_enumerator);
        if (Failed(hr)) {
            ConvertError(hr, "CreateVideoProcessorEnumerator", 242);
            return hr;
        }
        hr = m_videoDevice->CreateVideoProcessor(m_enumerator, 0, &m_processor);
        if (Failed(hr)) {
            ConvertError(hr, "CreateVideoProcessor", 247);
            return hr;
        }
    }

    VideoProcessorInputViewPtr inputView;
    VideoProcessorInputViewDesc inDesc;
    inDesc.FourCC = 0;
    inDesc.ViewDimension = VPIV_DIMENSION_TEXTURE2D;
    inDesc.MipSlice = 0;
    inDesc.ArraySlice = 0;
    HRESULT hr = m_videoDevice->CreateVideoProcessorInputView(source, m_enumerator, inDesc, &inputView);
    if (Failed(hr)) {
        ConvertError(hr, "CreateVideoProcessInputView", 257);
        return hr;
    }

    VideoProcessorOutputViewPtr outputView;
    auto found = m_outputViews.find(target.get());
    if (found != m_outputViews.end()) {
        outputView = found->second;
    } else {
        VideoProcessorOutputViewDesc outDesc;
        outDesc.ViewDimension = VPOV_DIMENSION_TEXTURE2D;
        outDesc.MipSlice = 0;
        hr = m_videoDevice->CreateVideoProcessorOutputView(target, m_enumerator, outDesc, &outputView);
        if (Failed(hr)) {
            inputView.reset();
            ConvertError(hr, "CreateVideoProcessorOutputView", 273);
            return hr;
        }
        m_outputViews.emplace(target.get(), outputView);
    }

    VideoProcessorColorSpace cs;
    cs.Usage = 0;
    cs.RGB_Range = 0;
    cs.YCbCr_Matrix = 1;
    cs.YCbCr_xvYCC = 0;
    cs.Nominal_Range = static_cast<uint32_t>(range) & 3;
    m_videoContext->VideoProcessorSetOutputColorSpace(m_processor, cs);
    m_videoContext->VideoProcessorSetStreamSourceRect(m_processor, 0, sourceRect != nullptr, sourceRect);
    m_videoContext->VideoProcessorSetStreamDestRect(m_processor, 0, targetRect != nullptr, targetRect);
    m_videoContext->VideoProcessorSetOutputTargetRect(m_processor, outputRect != nullptr, outputRect);

    VideoProcessorStream stream;
    stream.Enable = true;
    stream.OutputIndex = 0;
    stream.InputFrameOrField = 0;
    stream.PastFrames = 0;
    stream.FutureFrames = 0;
    stream.pInputSurface = inputView;
    hr = m_videoContext->VideoProcessorBlt(m_processor, outputView, 0, 1, &stream);
    if (Failed(hr)) ConvertError(hr, "VideoProcessorBlt", 305);
    return hr;
}

int32_t Ivra_RGBToNV12::GetDriverStudioNominalRange() {
    int32_t result = 1;
    Texture2DPtr rgb, yuv, staging;
    bool mapped = false;
    do {
        std::vector<uint8_t> white(32 * 32 * 4, 0xFF);
        Texture2DDesc d;
        d.Width = 32;
        d.Height = 32;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.SampleCount = 1;
        d.Format = TextureFormat::B8G8R8A8_UNORM;
        d.Usage = TextureUsage::Default;
        SubresourceData init{white.data(), 128, 4096};
        HRESULT hr = m_device ? m_device->CreateTexture2D(d, &init, &rgb) : E_POINTER;
        if (Failed(hr)) {
            s_log.Normal("GetDriverStudioNominalRange: Failed to create RGB texture (hr=0x%x).", static_cast<unsigned>(hr));
            break;
        }
        d.Format = TextureFormat::NV12;
        d.BindFlags = BIND_RENDER_TARGET;
        hr = m_device->CreateTexture2D(d, nullptr, &yuv);
        if (Failed(hr)) {
            s_log.Normal("GetDriverStudioNominalRange: Failed to create YUV texture (hr=0x%x).", static_cast<unsigned>(hr));
            break;
        }
        d.Usage = TextureUsage::Staging;
        d.BindFlags = 0;
        d.CPUAccessFlags = CPU_ACCESS_READ;
        hr = m_device->CreateTexture2D(d, nullptr, &staging);
        if (Failed(hr)) {
            s_log.Normal("GetDriverStudioNominalRange: Failed to create staging texture (hr=0x%x).",
                         static_cast<unsigned>(hr));
            break;
        }
        hr = Convert(rgb, yuv, nullptr, nullptr, 1);
        if (Failed(hr)) {
            s_log.Normal("GetDriverStudioNominalRange: Convert failed (hr=0x%x).", static_cast<unsigned>(hr));
            break;
        }
        m_context->CopyResource(staging, yuv);
        MappedSubresource m;
        hr = m_context->Map(staging, 0, MapType::Read, 0, &m);
        if (Failed(hr)) {
            s_log.Normal("GetDriverStudioNominalRange: Failed to map YUV texture (hr=0x%x).", static_cast<unsigned>(hr));
            break;
        }
        mapped = true;
        const int y = static_cast<const uint8_t*>(m.pData)[0];
        s_log.Normal("GetDriverStudioNominalRange: Video processor produced luminance %d (should be around 235).", y);
        result = RangeOfProbeLuminance(y);
    } while (false);
    if (mapped) m_context->Unmap(staging, 0);
    m_probedRange = result;
    return result;
}

void Ivra_RGBToNV12::Release() {
    m_outputViews.clear();
    m_processor.reset();
    m_enumerator.reset();
    m_videoContext.reset();
    m_videoDevice.reset();
    m_context.reset();
    m_device.reset();
}

}  // namespace Ivra::Video
