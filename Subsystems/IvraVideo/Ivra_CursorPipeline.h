// Turns pointer records into a pointer image with its hot spot (sent when the shape changes, and again
// every 100 ms for a monochrome pointer, which may invert what lies below it) and a position (sent for
// every record), for a remote-desktop session whose viewer takes the pointer apart from the video.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Subsystems/IvraVideo/Ivra_CursorTypes.h"
#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"

struct Ivra_CursorPipelineTestAccess;  // tests/video_test_access.h

class Ivra_CursorPipeline : public Ivra::Video::Ivra_ICursorPipeline {
public:
    // The session whose pointer this is; its port outlives the pipeline.
    explicit Ivra_CursorPipeline(Ivra::Video::Ivra_VideoSession& session);
    ~Ivra_CursorPipeline() override;

    bool ProcessCursor(const IddCursorInfo& record) override;
    // The screen below the pointer: width x (height / 2) pixels at the output's origin plus (x, y).
    Ivra::Video::CursorImage GrabScreenUnderCursor(const IddCursorInfo& record);

    // The image a record's shape gives (before any turning for a portrait display); false when the shape
    // is not valid. screen: for a monochrome shape, what lies below it (width x height / 2 pixels).
    static bool RenderShape(const IddCursorInfo& record, const Ivra::Video::CursorImage* screen,
                            Ivra::Video::CursorImage* out);
    // The image turned a quarter clockwise, as a portrait display shows it, and the hot spot it then has.
    static Ivra::Video::CursorImage RotateForPortrait(const Ivra::Video::CursorImage& image, int32_t hotX, int32_t hotY,
                                                      int32_t* rotatedHotX, int32_t* rotatedHotY);

private:
    friend struct Ivra_CursorPipelineTestAccess;

    int32_t m_hotSpotX = 0;
    int32_t m_hotSpotY = 0;
    Ivra::Video::Ivra_VideoSession& m_session;
    int64_t m_lastMonochromeRender = 0;
    const int64_t m_monochromeRefreshMs = 100;
    int32_t m_shapeType = 0;
    std::function<int64_t()> m_clock;  // for the monochrome refresh (GetMonotonicTimeMs while unset)
    // What grabs the screen (the desktop while unset).
    std::function<Ivra::Video::CursorImage(int32_t x, int32_t y, int32_t w, int32_t h)> m_grabber;
};
