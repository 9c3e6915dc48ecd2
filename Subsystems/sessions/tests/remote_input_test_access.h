// Tests give a remote input its clock and the desktop it maps to, and count its desktop queries.
#pragma once

#include "Subsystems/sessions/input/Ivra_RemoteInput.h"

#include <functional>
#include <utility>

namespace Ivra::Sessions {

struct RemoteInputTestAccess {
    static void SetClock(Ivra_RemoteInput& input, std::function<int64_t()> clock) { input.m_clock = std::move(clock); }
    static void SetDesktopQuery(Ivra_RemoteInput& input, std::function<Ivra::Input::VirtualScreenRect()> query) {
        input.m_query = std::move(query);
    }
    static int DesktopQueries(const Ivra_RemoteInput& input) { return input.m_queries; }
};

}  // namespace Ivra::Sessions
