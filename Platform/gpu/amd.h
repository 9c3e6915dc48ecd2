// The AMD runtimes: the media runtime's object interfaces (the part of them the encoder uses), loaded by
// name through the machine profile ("amfrt64.dll"), and the driver query over the profile's version text.
//
// The runtime exports two C functions, AMFInit and AMFQueryVersion; everything else is reached through
// the objects they return. Objects are reference counted: every pointer handed out carries one reference
// that its receiver gives back with Release.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/gfx/runtime.h"

namespace Platform::gpu::amf {

using AMF_RESULT = int32_t;
constexpr AMF_RESULT AMF_OK = 0;
constexpr AMF_RESULT AMF_FAIL = 1;
constexpr AMF_RESULT AMF_NOT_SUPPORTED = 14;
constexpr AMF_RESULT AMF_EOF = 23;
constexpr AMF_RESULT AMF_REPEAT = 24;
constexpr AMF_RESULT AMF_INPUT_FULL = 25;
constexpr AMF_RESULT AMF_DECODER_NO_FREE_SURFACES = 35;
constexpr AMF_RESULT AMF_NEED_MORE_INPUT = 44;

constexpr uint64_t kAmfFullVersion = 0x00010004001C0000ull;  // 1.4.28.0
constexpr int32_t AMF_DX11_0 = 110;
constexpr int32_t AMF_SURFACE_NV12 = 1;
constexpr int32_t AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR = 2;

struct AMFSize { int32_t width = 0, height = 0; };
struct AMFRate { uint32_t num = 0, den = 0; };

struct AMFVariant {
    enum class Type { Empty, Bool, Int64, Size, Rate } type = Type::Empty;
    bool boolValue = false;
    int64_t intValue = 0;
    AMFSize sizeValue;
    AMFRate rateValue;
    static AMFVariant Bool(bool v) { AMFVariant r; r.type = Type::Bool; r.boolValue = v; return r; }
    static AMFVariant Int(int64_t v) { AMFVariant r; r.type = Type::Int64; r.intValue = v; return r; }
    static AMFVariant Size(int32_t w, int32_t h) { AMFVariant r; r.type = Type::Size; r.sizeValue = {w, h}; return r; }
    static AMFVariant Rate(uint32_t n, uint32_t d) { AMFVariant r; r.type = Type::Rate; r.rateValue = {n, d}; return r; }
};

class AMFInterface {
public:
    virtual int32_t Acquire() = 0;
    virtual int32_t Release() = 0;
protected:
    virtual ~AMFInterface() = default;
};

class AMFPropertyStorage : public AMFInterface {
public:
    virtual AMF_RESULT SetProperty(const wchar_t* name, const AMFVariant& value) = 0;
};

class AMFBuffer;
class AMFData : public AMFPropertyStorage {
public:
    // The data as a buffer (with a reference of its own), or null when it is not one.
    virtual AMFBuffer* QueryBuffer() = 0;
};

class AMFBuffer : public AMFData {
public:
    virtual void* GetNative() = 0;
    virtual size_t GetSize() = 0;
};

class AMFSurface : public AMFData {};

class AMFComponent : public AMFPropertyStorage {
public:
    virtual AMF_RESULT Init(int32_t format, int32_t width, int32_t height) = 0;
    virtual AMF_RESULT SubmitInput(AMFData* data) = 0;
    virtual AMF_RESULT QueryOutput(AMFData** data) = 0;
    virtual AMF_RESULT Drain() = 0;
    virtual AMF_RESULT Terminate() = 0;
};

class AMFContext : public AMFPropertyStorage {
public:
    // device: the graphics layer's device (Platform::gfx::Device*).
    virtual AMF_RESULT InitDX11(void* device, int32_t version) = 0;
    // texture: the graphics layer's texture (Platform::gfx::Texture2D*), wrapped without a copy.
    virtual AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface, void* observer) = 0;
    virtual AMF_RESULT Terminate() = 0;
};

class AMFFactory {
public:
    virtual AMF_RESULT CreateContext(AMFContext** context) = 0;
    virtual AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id, AMFComponent** component) = 0;
protected:
    virtual ~AMFFactory() = default;
};

typedef AMF_RESULT (*AMFInit_Fn)(uint64_t version, AMFFactory** factory);
typedef AMF_RESULT (*AMFQueryVersion_Fn)(uint64_t* version);

// A runtime that implements the interfaces above says so with this export (a function returning
// kObjectInterfaceRevision). The vendor's own runtime (libamfrt64.so.1) is found and reports its version,
// but its objects follow the vendor's binary layout, which these classes do not: its factory is never
// called through them.
constexpr const char* kObjectInterfaceExport = "IvraAMFObjectInterfaceRevision";
constexpr int32_t kObjectInterfaceRevision = 1;
typedef int32_t (*ObjectInterfaceRevision_Fn)();

}  // namespace Platform::gpu::amf

namespace Platform::gpu::ags {

constexpr int32_t AGS_SUCCESS = 0;
constexpr int32_t AGS_FAILURE = 1;
constexpr int32_t AGS_NO_AMD_DRIVER_INSTALLED = 6;
constexpr uint32_t AGS_CURRENT_VERSION = (6u << 22) | (2u << 12) | 0u;  // 6.2.0

struct GPUInfo {
    std::string driverVersion;
    std::string radeonSoftwareVersion;
};

// The driver versions of the profile's [drivers] amd_driver and amd_radeon_software keys. Without an
// AMD adapter or driver in the profile the answer is AGS_NO_AMD_DRIVER_INSTALLED.
int32_t Initialize(uint32_t version, GPUInfo* info);

}  // namespace Platform::gpu::ags
