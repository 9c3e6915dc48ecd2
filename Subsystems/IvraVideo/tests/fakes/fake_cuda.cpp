// A CUDA driver library for tests: "device memory" is host memory, so the encode runtime of the tests can
// read the pictures the encoder copied there. Counts what is alive.
#include <ffnvcodec/dynlink_cuda.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> g_buffers{0};
std::atomic<int> g_contexts{0};
std::atomic<int> g_failCreate{0};
int g_contextTag;
}  // namespace

EXPORT CUresult cuInit(unsigned int) { return CUDA_SUCCESS; }
EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    if (!device || ordinal != 0) return CUDA_ERROR_UNKNOWN;
    *device = 0;
    return CUDA_SUCCESS;
}
EXPORT CUresult cuCtxCreate_v2(CUcontext* ctx, unsigned int, CUdevice) {
    if (g_failCreate.load()) return CUDA_ERROR_UNKNOWN;
    *ctx = reinterpret_cast<CUcontext>(&g_contextTag);
    ++g_contexts;
    return CUDA_SUCCESS;
}
EXPORT CUresult cuCtxDestroy_v2(CUcontext) {
    --g_contexts;
    return CUDA_SUCCESS;
}
EXPORT CUresult cuCtxPushCurrent_v2(CUcontext) { return CUDA_SUCCESS; }
EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* ctx) {
    if (ctx) *ctx = reinterpret_cast<CUcontext>(&g_contextTag);
    return CUDA_SUCCESS;
}
EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* ptr, size_t* pitch, size_t widthBytes, size_t height, unsigned int) {
    const size_t p = (widthBytes + 255) / 256 * 256;
    void* memory = std::calloc(p, height);
    if (!memory) return CUDA_ERROR_UNKNOWN;
    *ptr = reinterpret_cast<CUdeviceptr>(memory);
    *pitch = p;
    ++g_buffers;
    return CUDA_SUCCESS;
}
EXPORT CUresult cuMemFree_v2(CUdeviceptr ptr) {
    std::free(reinterpret_cast<void*>(ptr));
    --g_buffers;
    return CUDA_SUCCESS;
}
EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* c) {
    if (c->srcMemoryType != CU_MEMORYTYPE_HOST || c->dstMemoryType != CU_MEMORYTYPE_DEVICE) return CUDA_ERROR_UNKNOWN;
    for (size_t y = 0; y < c->Height; ++y) {
        std::memcpy(reinterpret_cast<uint8_t*>(c->dstDevice) + y * c->dstPitch,
                    static_cast<const uint8_t*>(c->srcHost) + y * c->srcPitch, c->WidthInBytes);
    }
    return CUDA_SUCCESS;
}

EXPORT int ivra_fake_cuda_live() { return g_buffers.load() + g_contexts.load(); }
EXPORT void ivra_fake_cuda_fail_create(int on) { g_failCreate = on; }
