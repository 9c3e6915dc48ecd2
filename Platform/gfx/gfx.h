// The graphics layer: a CPU model of the adapter, device, texture and video-processor calls that the
// video code makes. Adapters are the machine's graphics devices (drm.h) and one software adapter, or what a
// machine profile describes (profile.h); textures are plain memory; the
// video processor is our own BGRA->NV12 converter (nv12.h) with BT.709 matrices, limited or full range,
// 4:2:0 chroma and source/destination rectangles with scaling.
//
// Objects are shared through std::shared_ptr: a holder keeps an object alive, and a cache can tell from
// use_count() whether anybody else still holds it. Results are HRESULT-style codes (negative = failure).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/gfx/nv12.h"

namespace Platform::gfx {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = static_cast<HRESULT>(0x887A000Au);
inline bool Failed(HRESULT hr) { return hr < 0; }
inline bool Succeeded(HRESULT hr) { return hr >= 0; }

// Pixel formats, with the numbers the encoders report.
enum class TextureFormat : uint32_t {
    Unknown = 0,
    R16G16B16A16_FLOAT = 10,
    B8G8R8A8_UNORM = 87,
    NV12 = 103,
};

enum class TextureUsage : uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };
constexpr uint32_t BIND_SHADER_RESOURCE = 0x8;
constexpr uint32_t BIND_RENDER_TARGET = 0x20;
constexpr uint32_t CPU_ACCESS_WRITE = 0x10000;
constexpr uint32_t CPU_ACCESS_READ = 0x20000;
constexpr uint32_t ADAPTER_FLAG_SOFTWARE = 2;

enum class MapType : uint32_t { Read = 1, Write = 2, ReadWrite = 3, WriteDiscard = 4 };

struct Luid {
    uint32_t LowPart = 0;
    int32_t HighPart = 0;
    bool operator==(const Luid&) const = default;
};

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};

struct AdapterDesc {
    std::wstring Description;
    uint32_t VendorId = 0;
    uint32_t DeviceId = 0;
    uint32_t SubSysId = 0;
    uint32_t Revision = 0;
    uint64_t DedicatedVideoMemory = 0;
    uint64_t DedicatedSystemMemory = 0;
    uint64_t SharedSystemMemory = 0;
    Luid AdapterLuid;
    uint32_t Flags = 0;
    // Where Linux has the device: its PCI address (0000:01:00.0) and its render node; empty for the
    // software adapter.
    std::string PciBusId;
    std::string RenderNode;
};

struct Texture2DDesc {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t MipLevels = 1;
    uint32_t ArraySize = 1;
    TextureFormat Format = TextureFormat::Unknown;
    uint32_t SampleCount = 1;
    uint32_t SampleQuality = 0;
    TextureUsage Usage = TextureUsage::Default;
    uint32_t BindFlags = 0;
    uint32_t CPUAccessFlags = 0;
    uint32_t MiscFlags = 0;
};

struct SubresourceData {
    const void* pSysMem = nullptr;
    uint32_t SysMemPitch = 0;
    uint32_t SysMemSlicePitch = 0;
};

struct MappedSubresource {
    void* pData = nullptr;
    uint32_t RowPitch = 0;
    uint32_t DepthPitch = 0;
};

class Adapter;
class Device;
class DeviceContext;

// A 2-D texture held in memory. NV12: the luma plane of Height rows, then the interleaved chroma plane
// of Height / 2 rows, both RowPitch() bytes apart. Rows are 64-byte aligned.
class Texture2D {
public:
    Texture2D(const Texture2DDesc& desc, uint32_t rowPitch, size_t totalBytes);
    // A texture over memory that another part of the layer owns (a capture source's shared segment);
    // keeper holds that memory for as long as the texture lives.
    static std::shared_ptr<Texture2D> WrapExternal(const Texture2DDesc& desc, uint32_t rowPitch, size_t totalBytes,
                                                   uint8_t* bits, std::shared_ptr<void> keeper);
    void GetDesc(Texture2DDesc* desc) const { *desc = m_desc; }
    const Texture2DDesc& Desc() const { return m_desc; }
    // Direct access for the layer itself (video processor, copies) and for capture sources.
    uint8_t* Bits() { return m_external ? m_external : m_bits.get(); }
    const uint8_t* Bits() const { return m_external ? m_external : m_bits.get(); }
    uint32_t RowPitch() const { return m_rowPitch; }
    size_t SizeBytes() const { return m_size; }
    bool IsMapped() const { return m_mapped; }

private:
    friend class DeviceContext;
    struct FreeAligned { void operator()(uint8_t* p) const; };
    Texture2DDesc m_desc;
    uint32_t m_rowPitch;
    size_t m_size;
    std::unique_ptr<uint8_t, FreeAligned> m_bits;
    uint8_t* m_external = nullptr;
    std::shared_ptr<void> m_keeper;
    bool m_mapped = false;
};
using Texture2DPtr = std::shared_ptr<Texture2D>;

// Video processor -----------------------------------------------------------------------------------
enum class VideoUsage : uint32_t { PlaybackNormal = 0, OptimalSpeed = 1, OptimalQuality = 2 };
enum class FrameFormat : uint32_t { Progressive = 0 };

struct Rational { uint32_t Numerator = 0, Denominator = 0; };

struct VideoProcessorContentDesc {
    FrameFormat InputFrameFormat = FrameFormat::Progressive;
    Rational InputFrameRate;
    uint32_t InputWidth = 0;
    uint32_t InputHeight = 0;
    Rational OutputFrameRate;
    uint32_t OutputWidth = 0;
    uint32_t OutputHeight = 0;
    VideoUsage Usage = VideoUsage::PlaybackNormal;
};

// Nominal ranges: 1 limited 16-235, 2 full 0-255 (0 undefined).
constexpr uint32_t NOMINAL_RANGE_UNDEFINED = 0;
constexpr uint32_t NOMINAL_RANGE_16_235 = 1;
constexpr uint32_t NOMINAL_RANGE_0_255 = 2;

// Output colour space, packed as a word: bit 0 usage, bit 1 RGB range, bit 2 YCbCr matrix (1 = BT.709),
// bit 3 xvYCC, bits 4-5 nominal range (so 0x14 is BT.709 limited, 0x24 BT.709 full).
struct VideoProcessorColorSpace {
    uint32_t Usage = 0;
    uint32_t RGB_Range = 0;
    uint32_t YCbCr_Matrix = 0;
    uint32_t YCbCr_xvYCC = 0;
    uint32_t Nominal_Range = 0;
    uint32_t Word() const;
};

class VideoProcessorEnumerator {
public:
    explicit VideoProcessorEnumerator(const VideoProcessorContentDesc& desc) : m_desc(desc) {}
    const VideoProcessorContentDesc& ContentDesc() const { return m_desc; }
private:
    VideoProcessorContentDesc m_desc;
};
using VideoProcessorEnumeratorPtr = std::shared_ptr<VideoProcessorEnumerator>;

class VideoProcessor {
public:
    explicit VideoProcessor(VideoProcessorEnumeratorPtr e) : m_enumerator(std::move(e)) {}
    const VideoProcessorContentDesc& ContentDesc() const { return m_enumerator->ContentDesc(); }
    // State set through the video context.
    VideoProcessorColorSpace outputColorSpace;
    bool sourceRectEnabled = false;
    Rect sourceRect;
    bool destRectEnabled = false;
    Rect destRect;
    // The part of the output that a Blt writes (the whole output when not enabled); outside it the
    // output keeps what it held.
    bool targetRectEnabled = false;
    Rect targetRect;
    // The scaler's tables and rows, kept from one frame to the next.
    std::mutex scaleMutex;
    nv12::ScaleScratch scaleScratch;
private:
    VideoProcessorEnumeratorPtr m_enumerator;
};
using VideoProcessorPtr = std::shared_ptr<VideoProcessor>;

constexpr uint32_t VPIV_DIMENSION_TEXTURE2D = 1;
constexpr uint32_t VPOV_DIMENSION_TEXTURE2D = 1;
struct VideoProcessorInputViewDesc { uint32_t FourCC = 0; uint32_t ViewDimension = VPIV_DIMENSION_TEXTURE2D; uint32_t MipSlice = 0; uint32_t ArraySlice = 0; };
struct VideoProcessorOutputViewDesc { uint32_t ViewDimension = VPOV_DIMENSION_TEXTURE2D; uint32_t MipSlice = 0; };

// A view holds its texture.
class VideoProcessorInputView {
public:
    explicit VideoProcessorInputView(Texture2DPtr t) : m_texture(std::move(t)) {}
    const Texture2DPtr& Texture() const { return m_texture; }
private:
    Texture2DPtr m_texture;
};
class VideoProcessorOutputView {
public:
    explicit VideoProcessorOutputView(Texture2DPtr t) : m_texture(std::move(t)) {}
    const Texture2DPtr& Texture() const { return m_texture; }
private:
    Texture2DPtr m_texture;
};
using VideoProcessorInputViewPtr = std::shared_ptr<VideoProcessorInputView>;
using VideoProcessorOutputViewPtr = std::shared_ptr<VideoProcessorOutputView>;

struct VideoProcessorStream {
    bool Enable = false;
    uint32_t OutputIndex = 0;
    uint32_t InputFrameOrField = 0;
    uint32_t PastFrames = 0;
    uint32_t FutureFrames = 0;
    VideoProcessorInputViewPtr pInputSurface;
};

class VideoDevice {
public:
    HRESULT CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& desc, VideoProcessorEnumeratorPtr* out);
    HRESULT CreateVideoProcessor(const VideoProcessorEnumeratorPtr& enumerator, uint32_t rateConversionIndex,
                                 VideoProcessorPtr* out);
    HRESULT CreateVideoProcessorInputView(const Texture2DPtr& texture, const VideoProcessorEnumeratorPtr& enumerator,
                                          const VideoProcessorInputViewDesc& desc, VideoProcessorInputViewPtr* out);
    HRESULT CreateVideoProcessorOutputView(const Texture2DPtr& texture, const VideoProcessorEnumeratorPtr& enumerator,
                                           const VideoProcessorOutputViewDesc& desc, VideoProcessorOutputViewPtr* out);
};
using VideoDevicePtr = std::shared_ptr<VideoDevice>;

class VideoContext {
public:
    // rangeInverted imitates a driver that reads the nominal range the other way round.
    explicit VideoContext(bool rangeInverted) : m_rangeInverted(rangeInverted) {}
    void VideoProcessorSetOutputColorSpace(const VideoProcessorPtr& p, const VideoProcessorColorSpace& cs);
    void VideoProcessorSetStreamSourceRect(const VideoProcessorPtr& p, uint32_t stream, bool enable, const Rect* r);
    void VideoProcessorSetStreamDestRect(const VideoProcessorPtr& p, uint32_t stream, bool enable, const Rect* r);
    void VideoProcessorSetOutputTargetRect(const VideoProcessorPtr& p, bool enable, const Rect* r);
    // Converts stream 0 into the output view. Without rectangles the processor works on the sizes of its
    // content description (clipped to the textures), as a driver does.
    HRESULT VideoProcessorBlt(const VideoProcessorPtr& p, const VideoProcessorOutputViewPtr& view, uint32_t outputFrame,
                              uint32_t streamCount, const VideoProcessorStream* streams);
private:
    bool m_rangeInverted;
};
using VideoContextPtr = std::shared_ptr<VideoContext>;

// Adapters, factory, devices ------------------------------------------------------------------------
class Adapter {
public:
    explicit Adapter(AdapterDesc d) : m_desc(std::move(d)) {}
    HRESULT GetDesc1(AdapterDesc* out) const;
    const AdapterDesc& Desc() const { return m_desc; }
private:
    AdapterDesc m_desc;
};
using AdapterPtr = std::shared_ptr<Adapter>;

class Factory {
public:
    explicit Factory(std::vector<AdapterPtr> adapters) : m_adapters(std::move(adapters)) {}
    // DXGI_ERROR_NOT_FOUND past the last adapter.
    HRESULT EnumAdapters1(uint32_t index, AdapterPtr* out) const;
private:
    std::vector<AdapterPtr> m_adapters;
};
using FactoryPtr = std::shared_ptr<Factory>;

// Reads the machine profile afresh; fails only when the profile says the factory cannot be created.
HRESULT CreateFactory(FactoryPtr* out);

// The device's graphics-infrastructure side: the adapter it was made on.
class DxgiDevice {
public:
    explicit DxgiDevice(AdapterPtr a) : m_adapter(std::move(a)) {}
    HRESULT GetAdapter(AdapterPtr* out) const;
private:
    AdapterPtr m_adapter;
};
using DxgiDevicePtr = std::shared_ptr<DxgiDevice>;

class DeviceContext {
public:
    explicit DeviceContext(bool videoAvailable, bool rangeInverted)
        : m_videoAvailable(videoAvailable), m_rangeInverted(rangeInverted) {}
    // Copies all of src into dst; nothing when size or format differ (as the real call, no result).
    void CopyResource(const Texture2DPtr& dst, const Texture2DPtr& src);
    // Writes rows into subresource 0 (box = whole texture). For NV12 both planes follow one another.
    void UpdateSubresource(const Texture2DPtr& dst, uint32_t subresource, const void* data, uint32_t rowPitch,
                           uint32_t depthPitch);
    // Only staging textures with the matching CPU access can be mapped, and only once at a time.
    HRESULT Map(const Texture2DPtr& t, uint32_t subresource, MapType type, uint32_t flags, MappedSubresource* out);
    void Unmap(const Texture2DPtr& t, uint32_t subresource);
    HRESULT QueryVideoContext(VideoContextPtr* out);
private:
    bool m_videoAvailable;
    bool m_rangeInverted;
};
using DeviceContextPtr = std::shared_ptr<DeviceContext>;

class Device {
public:
    Device(AdapterPtr adapter, bool videoAvailable) : m_adapter(std::move(adapter)), m_videoAvailable(videoAvailable) {}
    HRESULT CreateTexture2D(const Texture2DDesc& desc, const SubresourceData* initial, Texture2DPtr* out);
    HRESULT QueryDxgiDevice(DxgiDevicePtr* out);
    HRESULT QueryVideoDevice(VideoDevicePtr* out);
    const AdapterPtr& GetAdapterForModel() const { return m_adapter; }
private:
    AdapterPtr m_adapter;
    bool m_videoAvailable;
};
using DevicePtr = std::shared_ptr<Device>;

// Creates a device and its immediate context on the adapter (the first adapter when null).
HRESULT CreateDevice(const AdapterPtr& adapter, DevicePtr* device, DeviceContextPtr* context);

// Bytes per row and total size of a texture of this format as the layer lays it out.
uint32_t RowPitchFor(TextureFormat format, uint32_t width);

}  // namespace Platform::gfx
