#include "Subsystems/IvraVideo/VideoUtil.h"

#include "Platform/sync/realtime.h"
#include "Subsystems/utility/Ivra_Log.h"

using namespace Platform::gfx;

namespace Ivra::Video {

namespace {
// Above the desktop's normal threads, well below the kernel's own real-time work.
constexpr int kFrameThreadRealTimePriority = 10;
}  // namespace

void RaiseFrameThreadPriority(const wchar_t* tag, const char* threadName) {
    const Platform::sync::ThreadSchedule got = Platform::sync::RaiseCurrentThreadToRealTime(kFrameThreadRealTimePriority);
    if (got.realTime) {
        log_m_format(tag, "%s runs at real-time priority %d (SCHED_FIFO)", threadName, got.priority);
    } else {
        log_m_format(tag, "%s cannot run in real time (%s); it runs at nice %d", threadName, got.why.c_str(), got.nice);
    }
}

namespace {
const Ivra::Logger::UnitLog s_log{L"VideoUtil"};
}

MappedTexture::MappedTexture(DevicePtr device, DeviceContextPtr context, Texture2DPtr texture)
    : m_device(std::move(device)), m_context(std::move(context)), m_texture(std::move(texture)) {}

MappedTexture::~MappedTexture() {
    if (m_isMapped) m_context->Unmap(m_texture, 0);
}

HRESULT MappedTexture::Map() {
    const HRESULT hr = m_context->Map(m_texture, 0, MapType::Read, 0, &m_mapped);
    m_isMapped = Succeeded(hr);
    return hr;
}

std::unique_ptr<TextureReader> TextureReader::Create(DevicePtr device, DeviceContextPtr context) {
    if (!device || !context) return nullptr;
    return std::unique_ptr<TextureReader>(new TextureReader(std::move(device), std::move(context)));
}

std::unique_ptr<MappedTexture> TextureReader::Read(const Texture2DPtr& source, uint32_t /*subresource*/) {
    if (!source) return nullptr;
    Texture2DDesc desc;
    source->GetDesc(&desc);
    if (!m_staging || m_stagingDesc.Width != desc.Width || m_stagingDesc.Height != desc.Height ||
        m_stagingDesc.Format != desc.Format) {
        m_staging.reset();
        Texture2DDesc s;
        s.Width = desc.Width;
        s.Height = desc.Height;
        s.Format = desc.Format;
        s.MipLevels = 1;
        s.ArraySize = 1;
        s.SampleCount = 1;
        s.SampleQuality = 0;
        s.Usage = TextureUsage::Staging;
        s.BindFlags = 0;
        s.CPUAccessFlags = CPU_ACCESS_READ;
        s.MiscFlags = 0;
        const HRESULT hr = m_device->CreateTexture2D(s, nullptr, &m_staging);
        if (Failed(hr)) {
            s_log.Normal("hr=0x%x at line %d", static_cast<unsigned>(hr), 100);
            m_staging.reset();
            m_stagingDesc = Texture2DDesc{};
            return nullptr;
        }
        m_stagingDesc = s;
    }
    m_context->CopyResource(m_staging, source);
    auto mapped = std::make_unique<MappedTexture>(m_device, m_context, m_staging);
    const HRESULT hr = mapped->Map();
    if (Failed(hr)) {
        s_log.Normal("hr=0x%x at line %d", static_cast<unsigned>(hr), 53);
        return nullptr;
    }
    return mapped;
}

}  // namespace Ivra::Video
