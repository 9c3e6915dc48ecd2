#include "Platform/gpu/nvidia.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/gfx/profile.h"

namespace Platform::gpu {

bool ParseNvidiaVersion(const std::string& text, uint32_t* version) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    auto number = [&](uint32_t* out) {
        const size_t start = i;
        uint64_t v = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 6) {
            v = v * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
        }
        *out = static_cast<uint32_t>(v);
        return i > start;
    };
    uint32_t major = 0, minor = 0;
    if (!number(&major) || i >= text.size() || text[i] != '.') return false;
    ++i;
    if (!number(&minor) || minor > 99) return false;
    *version = major * 100 + minor;
    return true;
}

int32_t GetNvidiaDriverVersion(uint32_t* version) {
    if (!version) return kNvapiError;
    const gfx::MachineProfile profile = gfx::LoadMachineProfile();
    const auto it = profile.drivers.find("nvidia");
    if (it != profile.drivers.end()) return ParseNvidiaVersion(it->second, version) ? kNvapiOk : kNvapiError;
    // "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14  ..."
    std::ifstream in("/proc/driver/nvidia/version");
    if (!in) return kNvapiNvidiaDeviceNotFound;
    std::string line;
    std::getline(in, line);
    const size_t at = line.find("Kernel Module");
    if (at == std::string::npos) return kNvapiError;
    return ParseNvidiaVersion(line.substr(at + 13), version) ? kNvapiOk : kNvapiError;
}

std::unique_ptr<NvencRuntime> NvencRuntime::Load() {
    auto library = gfx::RuntimeLibrary::Load(L"nvEncodeAPI64.dll");
    if (!library) return nullptr;
    std::unique_ptr<NvencRuntime> runtime(new NvencRuntime());
    runtime->createInstance =
        reinterpret_cast<NvEncodeAPICreateInstanceFn>(library->Symbol("NvEncodeAPICreateInstance"));
    runtime->getMaxSupportedVersion =
        reinterpret_cast<NvEncodeAPIGetMaxSupportedVersionFn>(library->Symbol("NvEncodeAPIGetMaxSupportedVersion"));
    if (!runtime->createInstance || !runtime->getMaxSupportedVersion) return nullptr;
    runtime->m_library = std::move(library);
    return runtime;
}

// Makes the context current on this thread for the lifetime of the scope.
struct CudaDevice::Scope {
    explicit Scope(const CudaDevice& d) : device(d) { ok = device.m_push(device.m_context) == CUDA_SUCCESS; }
    ~Scope() {
        if (ok) {
            CUcontext popped = nullptr;
            device.m_pop(&popped);
        }
    }
    const CudaDevice& device;
    bool ok = false;
};

std::unique_ptr<CudaDevice> CudaDevice::Create(const std::string& pciBusId) {
    auto library = gfx::RuntimeLibrary::Load(L"nvcuda.dll");
    if (!library) return nullptr;
    auto* init = reinterpret_cast<tcuInit*>(library->Symbol("cuInit"));
    auto* deviceGet = reinterpret_cast<tcuDeviceGet*>(library->Symbol("cuDeviceGet"));
    auto* ctxCreate = reinterpret_cast<tcuCtxCreate_v2*>(library->Symbol("cuCtxCreate_v2"));
    std::unique_ptr<CudaDevice> d(new CudaDevice());
    d->m_ctxDestroy = reinterpret_cast<tcuCtxDestroy_v2*>(library->Symbol("cuCtxDestroy_v2"));
    d->m_push = reinterpret_cast<tcuCtxPushCurrent_v2*>(library->Symbol("cuCtxPushCurrent_v2"));
    d->m_pop = reinterpret_cast<tcuCtxPopCurrent_v2*>(library->Symbol("cuCtxPopCurrent_v2"));
    d->m_allocPitch = reinterpret_cast<tcuMemAllocPitch_v2*>(library->Symbol("cuMemAllocPitch_v2"));
    d->m_free = reinterpret_cast<tcuMemFree_v2*>(library->Symbol("cuMemFree_v2"));
    d->m_copy2D = reinterpret_cast<tcuMemcpy2D_v2*>(library->Symbol("cuMemcpy2D_v2"));
    if (!init || !deviceGet || !ctxCreate || !d->m_ctxDestroy || !d->m_push || !d->m_pop || !d->m_allocPitch ||
        !d->m_free || !d->m_copy2D) {
        return nullptr;
    }
    CUdevice device = 0;
    if (init(0) != CUDA_SUCCESS) return nullptr;
    // The driver API's lookup of a device by its PCI address (not among the loader header's declarations).
    using DeviceGetByPCIBusId = CUresult CUDAAPI(CUdevice*, const char*);
    auto* byBusId = reinterpret_cast<DeviceGetByPCIBusId*>(library->Symbol("cuDeviceGetByPCIBusId"));
    if (pciBusId.empty() || !byBusId || byBusId(&device, pciBusId.c_str()) != CUDA_SUCCESS) {
        if (deviceGet(&device, 0) != CUDA_SUCCESS) return nullptr;
    }
    CUcontext context = nullptr;
    if (ctxCreate(&context, 0, device) != CUDA_SUCCESS || !context) return nullptr;
    // Creating a context makes it current; the encoder pushes it where it needs it.
    CUcontext popped = nullptr;
    d->m_pop(&popped);
    d->m_context = context;
    d->m_library = std::move(library);
    return d;
}

CudaDevice::~CudaDevice() {
    if (m_context) m_ctxDestroy(m_context);
}

bool CudaDevice::AllocateNV12(uint32_t width, uint32_t height, Buffer* out) {
    Scope scope(*this);
    if (!scope.ok || !out || width == 0 || height == 0) return false;
    CUdeviceptr ptr = 0;
    size_t pitch = 0;
    if (m_allocPitch(&ptr, &pitch, width, static_cast<size_t>(height) * 3 / 2, 16) != CUDA_SUCCESS) return false;
    out->ptr = ptr;
    out->pitch = pitch;
    return true;
}

void CudaDevice::Free(Buffer* buffer) {
    if (!buffer || !buffer->ptr) return;
    Scope scope(*this);
    m_free(buffer->ptr);
    *buffer = Buffer{};
}

bool CudaDevice::CopyNV12(const Buffer& dst, const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t height) {
    Scope scope(*this);
    if (!scope.ok || !dst.ptr || !src) return false;
    CUDA_MEMCPY2D copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.srcMemoryType = CU_MEMORYTYPE_HOST;
    copy.srcHost = src;
    copy.srcPitch = srcPitch;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = dst.ptr;
    copy.dstPitch = dst.pitch;
    copy.WidthInBytes = width;
    copy.Height = static_cast<size_t>(height) * 3 / 2;
    return m_copy2D(&copy) == CUDA_SUCCESS;
}

}  // namespace Platform::gpu
