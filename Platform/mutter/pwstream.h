// The reader of one PipeWire video stream of the compositor: its pictures (32-bit BGRx/BGRA in shared
// memory), the rectangles that changed in each (the stream's damage metadata; the whole picture where a
// buffer carries none), and the pointer (the stream's cursor metadata: position, hot spot, shape).
//
// PipeWire calls in on a thread of its own; the newest buffer is held there (older ones go back at once)
// until the reader takes it, and its pixels are copied once, only the changed rows, into the reader's
// image. A reader that takes nothing costs the compositor nothing but the buffers it skips.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::mutter {

struct Area {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

struct PointerState {
    bool visible = false;
    int32_t x = 0, y = 0;  // the hot spot, in picture coordinates
    int32_t hotX = 0, hotY = 0;
    uint32_t width = 0, height = 0;
    uint64_t shapeSerial = 0;        // changes with every new shape
    std::vector<uint8_t> bgra;       // premultiplied alpha, width * 4 bytes a row
};

class PipeWireStream {
public:
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects to the compositor's node. width/height ask for that picture size (a virtual monitor takes
    // the size its reader asks for); 0 takes what the compositor offers. Null and the reason in error when
    // PipeWire cannot be reached.
    static std::unique_ptr<PipeWireStream> Open(uint32_t node, uint32_t width, uint32_t height, std::string* error);

    enum class Wait { Timeout, Changed, Lost };
    // Waits up to timeoutMs for a new picture or a pointer change.
    Wait WaitForChange(uint32_t timeoutMs);
    // Copies the newest picture's changed rows into image (width x height 32-bit pixels, rows pitch bytes
    // apart) and says what changed since the previous take (all of it the first time). False when no new
    // picture came since, or when the stream's size is no longer width x height (resized set).
    bool TakePicture(uint8_t* image, uint32_t pitch, uint32_t width, uint32_t height, std::vector<Area>* changed,
                     bool* resized);
    // The pointer now; true when it changed since the previous call. The shape's pixels are copied only
    // when its serial is not knownSerial.
    bool TakePointer(PointerState* pointer, uint64_t knownSerial);
    // The negotiated picture size (0 before the first format).
    void Size(uint32_t* width, uint32_t* height) const;
    // Whether the stream ended (the compositor stopped it, PipeWire went away).
    bool Lost() const;

    // What the bus or PipeWire thread shares with the caller (defined in the source file).
    struct State;

private:
    PipeWireStream();
    std::unique_ptr<State> m_state;
};

}  // namespace Platform::mutter
