// Pointer records as a capture source or the display driver may deliver them: the shape fields and
// pixels are outside input. The record goes through validation, rendering, the portrait turn and the
// whole cursor pipeline; icons through the mask walk.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Subsystems/IvraVideo/Ivra_CursorPipeline.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/tests/video_ports_support.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"

namespace {
// A landscape or portrait remote-desktop session 1080 high; an image it is sent must hold its pixels.
struct FuzzSession : ivra_video_test::RecordingVideoSession {
    FuzzSession() {
        displayHeight = 1080;
        keepPackets = false;
    }
    bool sendCursorImageUpdate(const Ivra::Video::CursorImage& img, int32_t, int32_t) override {
        return img.bgra.size() == static_cast<size_t>(img.width) * img.height * 4;
    }
    bool updateCursorScale(int32_t, int32_t, bool) override { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzSession session;
    if (size < 41) return 0;
    auto record = std::make_unique<IddCursorInfo>();
    std::memcpy(reinterpret_cast<unsigned char*>(record.get()), data + 1, 40);
    std::memcpy(record->pixels, data + 41, std::min<size_t>(size - 41, kCursorPixelBytes));
    session.landscape = (data[0] & 1) != 0;
    Ivra_CursorPipeline pipeline(session);
    Ivra_CursorPipelineTestAccess::SetScreenGrabber(pipeline, [](int32_t, int32_t, int32_t w, int32_t h) {
        Ivra::Video::CursorImage s;
        if (w > 0 && h > 0 && w <= 256 && h <= 256) {
            s.width = w;
            s.height = h;
            s.bgra.assign(static_cast<size_t>(w) * h * 4, 0x80);
        }
        return s;
    });
    int64_t now = 0;
    Ivra_CursorPipelineTestAccess::SetClock(pipeline, [&now] { return now += 150; });
    pipeline.ProcessCursor(*record);
    record->shapeUpdated = 0;
    pipeline.ProcessCursor(*record);

    // The same bytes as an icon: sizes from the header, masks from the rest.
    Ivra::Video::IconRecord icon;
    icon.width = record->width % 300;
    icon.height = record->height % 300;
    const size_t rest = size - 41;
    if (data[0] & 2) icon.colorBgra.assign(data + 41, data + 41 + std::min<size_t>(rest, 300 * 300 * 4));
    icon.maskBits.assign(data + 41, data + 41 + std::min<size_t>(rest / 2, 4096));
    Ivra::Video::CursorImageFromIcon(&icon);
    return 0;
}
