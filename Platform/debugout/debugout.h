// The debugger-output sink: trace text that never goes to the log file.
//
// Where the text goes: the file named by IVRA_DEBUG_OUTPUT ("-" or "stderr" for standard error), else
// standard error while a debugger is attached to the process, else nowhere.
#pragma once

#include <functional>
#include <string_view>

namespace Platform::debugout {

// Sends one piece of UTF-8 text, as given (callers end their lines themselves).
void Write(std::string_view utf8);

// Where the text goes, unless the test access (tests/debugout_test_access.h) puts a sink in its place.
class Destination {
    friend struct DebugOutTestAccess;
    static void Replace(std::function<void(std::string_view)> sink);  // an empty function: the default
};

}  // namespace Platform::debugout
