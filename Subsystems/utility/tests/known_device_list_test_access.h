// Tests that simulate a crash while the known-device list is written.
#pragma once

#include "Subsystems/utility/KnownDeviceList.h"

#include <functional>

struct KnownDeviceListTestAccess {
    // Called while the file is written, after the first entry (null: nothing).
    static void SetWriteHook(std::function<void()> hook) { KnownDeviceList::SetWriteHook(std::move(hook)); }
};
