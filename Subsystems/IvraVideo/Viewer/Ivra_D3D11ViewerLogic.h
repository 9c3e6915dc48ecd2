// The window-independent rules of the second desktop viewer (the swap-chain viewer): its first window size,
// the frame copy into a pitched buffer, pen angles, the pointer trail and the aspect-keeping drag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace Ivra::Video::Viewer {

// The first client size: a stream larger than 1280 x 720 in both directions scaled down to fit it, keeping
// its aspect; any other at its own size.
void D3DInitialClientSize(int32_t streamWidth, int32_t streamHeight, int32_t& width, int32_t& height);

// Copies a frame of rows of viewerWidth x 4 bytes into a buffer of rows dstPitch bytes apart: at most
// viewerWidth x viewerHeight x 4 bytes of the frame (a shorter frame as far as it goes), row by row, never
// past dstRows rows. Returns the bytes of the frame copied.
size_t D3DCopyFrame(const uint8_t* src, size_t length, int32_t viewerWidth, int32_t viewerHeight, uint8_t* dst,
                    size_t dstPitch, int32_t dstRows);

// Pen tilt (degrees) to azimuth and altitude in radians; azimuth in 0..2pi, 0 when tiltX is 0.
void D3DPenAngles(double tiltXDegrees, double tiltYDegrees, double& azimuth, double& altitude);
// Pen pressure 0..1024 to the stylus event's pressure: with pen features on, the fraction halved; else 0.5.
double D3DPenPressure(uint32_t pressure, bool penFeatures);

struct TrailPoint {
    double x = 0, y = 0;
    uint64_t timeMs = 0;
    double pressure = 0, azimuth = 0, altitude = 0;
};

// The pen's recent points, drawn as a lead line behind the pen.
class PointerTrail {
public:
    static constexpr size_t kMaxPoints = 100;
    static constexpr uint64_t kMaxAgeMs = 500;
    // A point equal to the last is not added; a pressure below 0.0001 clears the trail first. Then the
    // oldest go while more than 100 remain or the first is more than 500 ms older than the last.
    void Add(const TrailPoint& p);
    void Clear();
    // Before drawing: points older than 500 ms at now go.
    std::deque<TrailPoint> PointsToDraw(uint64_t nowMs);
    size_t Size();

private:
    std::mutex m_mutex;
    std::deque<TrailPoint> m_points;
};

// The rectangle being dragged (outer window coordinates) kept at the stream's aspect for its client area.
// edge: 1 left, 2 right, 3 top, 6 bottom, 4 top-left, 5 top-right, 7 bottom-left, 8 bottom-right.
struct DragRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
void D3DKeepAspectWhileSizing(DragRect& r, int edge, double aspect, int32_t borderWidth, int32_t borderHeight);

// A key-down of this viewer: the special code of its reduced set (Backspace 1 ... F12 25, else 0), the text
// (UTF-16LE, as the other viewer sends it) and the flags: Shift only with a special key, Alt, and Ctrl, with
// which a non-empty text becomes the key's own letter (lower case for A to Z). Nothing for Shift itself.
bool D3DTranslateKey(uint32_t virtualKey, const std::string& textUtf8, bool shift, bool ctrl, bool alt,
                     uint8_t& special, std::string& textUtf16le, uint8_t& flags);

}  // namespace Ivra::Video::Viewer
