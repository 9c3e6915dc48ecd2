// The NVIDIA runtimes on Linux: the driver version, the encode runtime (loaded by name through the machine
// profile, see Platform/gfx/runtime.h) and a CUDA device whose memory the encoder reads its pictures from.
//
// Profile names: "nvEncodeAPI64.dll" is the encode runtime (lib:libnvidia-encode.so.1 on a real machine),
// "nvcuda.dll" the CUDA driver library (lib:libcuda.so.1).
#pragma once

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/gfx/runtime.h"

namespace Platform::gpu {

// Status codes of the driver query, as the vendor's own query numbers them.
constexpr int32_t kNvapiOk = 0;
constexpr int32_t kNvapiError = -1;
constexpr int32_t kNvapiNvidiaDeviceNotFound = -6;
constexpr int32_t kNvapiNotSupported = -104;

// The installed driver version as major * 100 + minor (551.76 -> 55176). Read from the profile's
// [drivers] nvidia key, else from the loaded kernel module (/proc/driver/nvidia/version).
int32_t GetNvidiaDriverVersion(uint32_t* version);
// "551.76"-style text as major * 100 + minor; false when it does not start with two numbers.
bool ParseNvidiaVersion(const std::string& text, uint32_t* version);

typedef NVENCSTATUS(NVENCAPI* NvEncodeAPICreateInstanceFn)(NV_ENCODE_API_FUNCTION_LIST*);
typedef NVENCSTATUS(NVENCAPI* NvEncodeAPIGetMaxSupportedVersionFn)(uint32_t*);

class NvencRuntime {
public:
    // Null when the profile has no such runtime or it lacks the two entry points.
    static std::unique_ptr<NvencRuntime> Load();
    NvEncodeAPICreateInstanceFn createInstance = nullptr;
    NvEncodeAPIGetMaxSupportedVersionFn getMaxSupportedVersion = nullptr;

private:
    std::unique_ptr<gfx::RuntimeLibrary> m_library;
};

// One CUDA context with pitched NV12 buffers in device memory, on the device of the adapter.
class CudaDevice {
public:
    ~CudaDevice();
    // On the device at that PCI address (0000:01:00.0, the adapter's), else on CUDA's first device. Null
    // when the CUDA library is missing or the context cannot be made.
    static std::unique_ptr<CudaDevice> Create(const std::string& pciBusId = std::string());
    CUcontext Context() const { return m_context; }

    struct Buffer {
        CUdeviceptr ptr = 0;
        size_t pitch = 0;
    };
    // Luma rows then chroma rows, height * 3 / 2 rows of the returned pitch.
    bool AllocateNV12(uint32_t width, uint32_t height, Buffer* out);
    void Free(Buffer* buffer);
    // Copies an NV12 picture of memory (luma then chroma, srcPitch apart) into the buffer.
    bool CopyNV12(const Buffer& dst, const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t height);

private:
    CudaDevice() = default;
    struct Scope;
    std::unique_ptr<gfx::RuntimeLibrary> m_library;
    CUcontext m_context = nullptr;
    tcuCtxDestroy_v2* m_ctxDestroy = nullptr;
    tcuCtxPushCurrent_v2* m_push = nullptr;
    tcuCtxPopCurrent_v2* m_pop = nullptr;
    tcuMemAllocPitch_v2* m_allocPitch = nullptr;
    tcuMemFree_v2* m_free = nullptr;
    tcuMemcpy2D_v2* m_copy2D = nullptr;
};

}  // namespace Platform::gpu
