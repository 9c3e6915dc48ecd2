// Which desktop the duplications read, chosen at run time: an X display named explicitly stays X's; a
// Wayland session whose compositor serves the screen-cast service goes through it (its X server, where
// the session has one, shows only the X programs); otherwise the X display that DISPLAY names.
#include "Platform/gfx/duplication.h"
#include "Platform/gfx/duplication_backends.h"
#include "Platform/mutter/mutter.h"

#include <algorithm>

namespace Platform::gfx {
namespace {

bool UseCompositor() { return DesktopName().empty() && mutter::AvailableNow(); }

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
