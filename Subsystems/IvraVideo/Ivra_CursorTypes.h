// The pointer record that capture sources produce and cursor pipelines consume.
#pragma once

#include <cstdint>

// Shape types of a record: 1 masked colour, 2 colour with alpha, 3 monochrome (AND rows then XOR rows).
constexpr int32_t kCursorShapeMaskedColor = 1;
constexpr int32_t kCursorShapeColor = 2;
constexpr int32_t kCursorShapeMonochrome = 3;
constexpr uint32_t kCursorPixelBytes = 256 * 256 * 4;

#pragma pack(push, 4)
struct IddCursorInfo {
    int32_t x = 0;             // left edge of the pointer image, in the captured display's coordinates
    int32_t y = 0;             // top edge
    int32_t visible = 0;
    int32_t shapeUpdated = 0;  // non-zero when the record carries a new shape
    int32_t shapeType = 0;
    int32_t width = 0;
    int32_t height = 0;        // rows; for a monochrome shape twice the pointer's height
    int32_t pitch = 0;         // bytes per row
    int32_t hotSpotX = 0;
    int32_t hotSpotY = 0;
    uint8_t pixels[kCursorPixelBytes];
};
#pragma pack(pop)
static_assert(sizeof(IddCursorInfo) == 40 + kCursorPixelBytes, "record layout");

namespace Ivra::Video {

class Ivra_ICursorPipeline {
public:
    virtual ~Ivra_ICursorPipeline() = default;
    virtual bool ProcessCursor(const IddCursorInfo& record) = 0;
};

// Whether the record's shape fields describe pixels that lie inside its pixel block: width 1 to 256,
// rows 1 to 256 (monochrome: an even number up to 512), a pitch of at least one row's bytes.
bool IsCursorShapeValid(const IddCursorInfo& record);

}  // namespace Ivra::Video
