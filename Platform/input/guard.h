// The release guard: a small process, forked the first time this process holds a key or button down or
// blocks a device, that outlives it. It keeps its own X connection and a shared page where this process
// marks what it holds; when this process is gone (its end of a pipe closes) the guard sends the releases
// and re-enables the blocked devices as raw X requests, then ends. It runs only async-signal-safe calls.
#pragma once

namespace Platform::input::guard {

// Starts the guard for the display that DISPLAY names (once per process); false when it cannot run.
bool Start();
void MarkKey(unsigned keycode, bool down);
void MarkButton(unsigned button, bool down);
void MarkDeviceDisabled(int deviceId, bool disabled);

}  // namespace Platform::input::guard
