// Which desktop the duplications read, chosen at run time: an X display named explicitly stays X's; a
// Wayland session whose compositor serves the screen-cast service goes through it (its X server, where
// the session has one, shows only the X programs); otherwise the X display that DISPLAY names.
#include "Platform/gfx/duplication.h"
#include "Platform/gfx/duplication_backends.h"
#include "Platform/mutter/mutter.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace Platform::gfx {
namespace {

// Looked at again after a second: a compositor that started or stopped is noticed, and a loop over the
// outputs does not ask the bus at every step.
bool UseCompositor() {
    if (!DesktopName().empty()) return false;
    static std::mutex lock;
    static std::chrono::steady_clock::time_point checked;
    static bool use = false;
    std::lock_guard<std::mutex> guard(lock);
    const auto now = std::chrono::steady_clock::now();
    if (checked.time_since_epoch().count() == 0 || now - checked > std::chrono::seconds(1)) {
        use = mutter::Available();
        checked = now;
    }
    return use;
}

}  // namespace

HRESULT GrabDesktop(int32_t x, int32_t y, uint32_t width, uint32_t height, std::vector<uint8_t>* bgra) {
    if (!UseCompositor()) return X11GrabDesktop(x, y, width, height, bgra);
    if (!bgra || width > 4096 || height > 4096) return E_INVALIDARG;
    bgra->assign(static_cast<size_t>(width) * height * 4, 0);
    for (size_t i = 3; i < bgra->size(); i += 4) (*bgra)[i] = 0xFF;
    return MutterGrabDesktop(x, y, width, height, bgra);
}

HRESULT EnumOutputs(uint32_t index, OutputDesc* desc) {
    if (!desc) return E_POINTER;
    return UseCompositor() ? MutterEnumOutputs(index, desc) : X11EnumOutputs(index, desc);
}

HRESULT DuplicateOutput(uint32_t index, const std::vector<TextureFormat>& formats,
                        std::unique_ptr<OutputDuplication>* out) {
    if (!out) return E_POINTER;
    out->reset();
    if (std::find(formats.begin(), formats.end(), TextureFormat::B8G8R8A8_UNORM) == formats.end())
        return DXGI_ERROR_UNSUPPORTED;
    return UseCompositor() ? MutterDuplicateOutput(index, out) : X11DuplicateOutput(index, out);
}

}  // namespace Platform::gfx
