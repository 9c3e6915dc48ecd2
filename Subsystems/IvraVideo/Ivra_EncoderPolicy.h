// Which encoder back-ends a video pipeline tries, in which order; the encoder factory; the blacklist limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/gfx/gfx.h"
#include "Subsystems/IvraVideo/Ivra_VideoEncoder.h"
#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"
#include "Subsystems/IvraVideo/Ivra_VideoTypes.h"

class IvraInstance;  // a device session (sessions layer); described through the policy port

// The user's settings of these names; the main object loads them at start and updates them on change.
extern std::atomic<bool> UseHWEncoding;    // default on
extern std::atomic<bool> UseHEVCEncoding;  // default off

// Peer feature ids that the order depends on.
constexpr int32_t kIvraFeatureHEVCAnnexBSupport = 3;
constexpr int32_t kIvraFeatureSupportsIntelH264Encoder = 21;

// What the policy asks of the program and its sessions: EncoderPolicyInstanceInfo and
// Ivra::Video::Ivra_EncoderPolicyPort (Ivra_VideoPorts.h); the pipeline passes its program port.
using Ivra::Video::EncoderPolicyInstanceInfo;
using Ivra::Video::Ivra_EncoderPolicyPort;

// The back-ends that live in their own units (Media Foundation, NVENC, AMF) register how to make theirs.
// A factory returns the encoder ready for Configure, or null (for Media Foundation: when its transform
// search fails). dxgiDevice is the device's graphics-infrastructure interface, null when it was not had.
struct EncoderBackendArgs {
    Platform::gfx::DevicePtr device;
    Platform::gfx::DxgiDevicePtr dxgiDevice;
    Platform::gfx::DeviceContextPtr context;
};
using EncoderBackendFactory =
    std::function<std::unique_ptr<Ivra::Video::Encoder::Ivra_VideoEncoder>(const EncoderBackendArgs&)>;
void RegisterEncoderBackend(EncoderType type, EncoderBackendFactory factory);

namespace Ivra_EncoderPolicy {

std::vector<EncoderType> GetEncoderOrder(const Platform::gfx::DevicePtr& device, IvraInstance* instance,
                                        Ivra_EncoderPolicyPort& port);
std::wstring GetEncoderName(EncoderType type);
// 0 when unset, empty, longer than 511 characters or not a number (atoi); other values are logged.
int32_t GetEnvInt(const char* name);

}  // namespace Ivra_EncoderPolicy

// A new encoder of that type owned by the caller, or null.
std::unique_ptr<Ivra::Video::Encoder::Ivra_VideoEncoder> CreateEncoder(EncoderType type,
                                                                       const Platform::gfx::DevicePtr& device,
                                                                       const Platform::gfx::DeviceContextPtr& context);

// True when HEVC can really be in use: a usable NVIDIA adapter with its runtime, hardware and HEVC
// encoding on, HEVC not switched off by the environment or the remote flag.
bool IsHEVCCapableGPUEnabled(Ivra_EncoderPolicyPort& port);

// At most this many failed frame encodes per encoder type and pipeline; 0 or less means never. -1 at start.
void SetMaxEncodeFailuresUntilBlacklist(int32_t limit);
int32_t GetMaxEncodeFailuresUntilBlacklist();
