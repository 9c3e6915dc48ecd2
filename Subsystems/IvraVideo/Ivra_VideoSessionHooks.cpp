#include "Subsystems/IvraVideo/Ivra_VideoSessionHooks.h"

#include <mutex>

namespace Ivra::Video {
namespace {
std::mutex g_lock;
std::shared_ptr<const Ivra_VideoSessionHooks>& Current() {
    static std::shared_ptr<const Ivra_VideoSessionHooks> hooks = std::make_shared<Ivra_VideoSessionHooks>();
    return hooks;
}
}  // namespace

void SetVideoSessionHooks(Ivra_VideoSessionHooks hooks) {
    auto next = std::make_shared<const Ivra_VideoSessionHooks>(std::move(hooks));
    std::lock_guard<std::mutex> lock(g_lock);
    Current() = std::move(next);
}

std::shared_ptr<const Ivra_VideoSessionHooks> GetVideoSessionHooks() {
    std::lock_guard<std::mutex> lock(g_lock);
    return Current();
}

}  // namespace Ivra::Video
