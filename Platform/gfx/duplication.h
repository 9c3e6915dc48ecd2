// Duplication of one output of the desktop: the calls the capture code makes to receive each new desktop
// image, what changed in it, and the pointer (position, visibility, shape).
//
// This interface knows nothing of the windowing system; the one implementation today duplicates one
// monitor of an X screen (duplication_x11.cpp): the image through shared memory, what changed through
// damage events, the pointer through the cursor extension, layout changes through screen-change events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/gfx/gfx.h"

namespace Platform::gfx {

constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT DXGI_ERROR_MORE_DATA = static_cast<HRESULT>(0x887A0003u);
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005u);
constexpr HRESULT DXGI_ERROR_DEVICE_RESET = static_cast<HRESULT>(0x887A0007u);
constexpr HRESULT DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = static_cast<HRESULT>(0x887A0022u);
constexpr HRESULT DXGI_ERROR_ACCESS_LOST = static_cast<HRESULT>(0x887A0026u);
constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = static_cast<HRESULT>(0x887A0027u);

// Rotations as the display configuration numbers them: 1 identity, 2 90 degrees, 3 180, 4 270.
enum class ModeRotation : uint32_t { Unspecified = 0, Identity = 1, Rotate90 = 2, Rotate180 = 3, Rotate270 = 4 };

// Colour spaces of an output: 0 sRGB (full range, gamma 2.2), 12 HDR10 (full range, PQ, BT.2020).
constexpr uint32_t COLOR_SPACE_RGB_FULL_G22_NONE_P709 = 0;
constexpr uint32_t COLOR_SPACE_RGB_FULL_G2084_NONE_P2020 = 12;

struct OutputDesc {
    std::wstring DeviceName;  // the monitor's name
    Rect DesktopCoordinates;  // in the coordinates of the whole desktop
    bool AttachedToDesktop = false;
    ModeRotation Rotation = ModeRotation::Identity;
    uint32_t BitsPerColor = 8;
    uint32_t ColorSpace = COLOR_SPACE_RGB_FULL_G22_NONE_P709;
    float RedPrimary[2] = {0.64f, 0.33f};
    float GreenPrimary[2] = {0.30f, 0.60f};
    float BluePrimary[2] = {0.15f, 0.06f};
    float WhitePoint[2] = {0.3127f, 0.3290f};
    float MinLuminance = 0.0f;
    float MaxLuminance = 80.0f;
    float MaxFullFrameLuminance = 80.0f;
};

struct PointerPosition {
    int32_t x = 0;  // top-left of the pointer shape, in output coordinates
    int32_t y = 0;
    uint32_t Visible = 0;
};

struct FrameInfo {
    int64_t LastPresentTime = 0;      // monotonic clock (ns) of the capture; 0 when the image did not change
    int64_t LastMouseUpdateTime = 0;  // monotonic clock (ns) of the pointer change; 0 when it did not change
    uint32_t AccumulatedFrames = 0;   // changes folded into this image
    uint32_t RectsCoalesced = 0;
    uint32_t ProtectedContentMaskedOut = 0;
    PointerPosition Pointer;
    uint32_t TotalMetadataBufferSize = 0;  // bytes of the changed rectangles (16 per rectangle)
    uint32_t PointerShapeBufferSize = 0;   // bytes of a new pointer shape, 0 when the shape did not change
};

// Pointer shape types: 1 monochrome (AND mask then XOR mask, one bit per pixel), 2 colour with alpha,
// 4 masked colour (alpha 0xFF means XOR with the screen).
constexpr uint32_t POINTER_SHAPE_TYPE_MONOCHROME = 1;
constexpr uint32_t POINTER_SHAPE_TYPE_COLOR = 2;
constexpr uint32_t POINTER_SHAPE_TYPE_MASKED_COLOR = 4;

struct PointerShapeInfo {
    uint32_t Type = 0;
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t Pitch = 0;
    int32_t HotSpotX = 0;
    int32_t HotSpotY = 0;
};

// The current image of the output, its changes and the pointer. One thread uses an object at a time.
class OutputDuplication {
public:
    virtual ~OutputDuplication() = default;
    // Waits up to timeoutMs for a change of the image or the pointer. On a new image the texture holds the
    // whole output (B8G8R8A8) and stays valid and unchanged until the next call; it is the same texture
    // every time while the size stays. DXGI_ERROR_WAIT_TIMEOUT when nothing changed, DXGI_ERROR_ACCESS_LOST
    // when the output changed size, moved or went away (duplicate it again).
    virtual HRESULT AcquireNextFrame(uint32_t timeoutMs, FrameInfo* info, Texture2DPtr* image) = 0;
    virtual HRESULT ReleaseFrame() = 0;
    // The rectangles that changed since the previous image (output coordinates).
    virtual HRESULT GetFrameDirtyRects(std::vector<Rect>* rects) = 0;
    // The shape announced by the latest AcquireNextFrame; DXGI_ERROR_MORE_DATA (and the size needed in
    // required) when it does not fit the buffer.
    virtual HRESULT GetFramePointerShape(uint32_t bufferSize, void* buffer, uint32_t* required,
                                         PointerShapeInfo* info) = 0;
    // Draws the current pointer, at its current position, into a B8G8R8A8 texture of the output's size.
    virtual HRESULT DrawPointer(const Texture2DPtr& target) = 0;
    virtual void GetDesc(OutputDesc* desc) const = 0;
};

// Grabs width x height pixels (at most 4096 each) at (x, y) of the whole desktop into top-down opaque BGRA
// rows (pitch width x 4); what lies outside the desktop is black.
HRESULT GrabDesktop(int32_t x, int32_t y, uint32_t width, uint32_t height, std::vector<uint8_t>* bgra);

// The outputs of the desktop, in order. DXGI_ERROR_NOT_FOUND past the last one, DXGI_ERROR_UNSUPPORTED
// when there is no desktop to duplicate.
HRESULT EnumOutputs(uint32_t index, OutputDesc* desc);
// Starts the duplication of one output. Formats the caller accepts; B8G8R8A8 must be among them.
HRESULT DuplicateOutput(uint32_t index, const std::vector<TextureFormat>& formats,
                        std::unique_ptr<OutputDuplication>* out);

// The desktop the duplications use: an X display name such as ":1" (empty: the DISPLAY variable).
void SetDesktopName(const std::string& name);
// Whether duplications fetch their images through shared memory where the server offers it. Only the test
// access (tests/duplication_test_access.h) turns it off, to fetch as with a server that has none.
class SharedMemoryCapture {
    friend struct DuplicationTestAccess;
    static void SetAllowed(bool allowed);
};

}  // namespace Platform::gfx
