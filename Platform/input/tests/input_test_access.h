// Tests see every injection, on the thread that makes it.
#pragma once

#include "Platform/input/input.h"

#include <cstdint>
#include <functional>

namespace Platform::input {

struct InputTestAccess {
    // Called on the injecting thread for each SendInput and InjectTouch call, with the count (null: none).
    static void SetInjectionObserver(std::function<void(uint32_t count)> observer) {
        InjectionObserver::Set(std::move(observer));
    }
};

}  // namespace Platform::input
