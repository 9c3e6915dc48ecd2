// PNG for the cursor-image packets and the host's monitor thumbnails (libpng: safe on any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"
#include "Subsystems/sessions/delegate/Ivra_ViewerPort.h"

// The pointer image as the PNG that cursor-image packets carry. Empty for an empty, oversized (beyond
// 8192) or inconsistent image.
std::vector<uint8_t> Ivra_EncodeCursorPng(const Ivra::Video::CursorImage& image);

// A PNG of top-down BGRA pixels, rows of stride bytes: with its alpha (RGBA) or opaque (RGB). Empty when
// the picture is empty or inconsistent.
std::vector<uint8_t> Ivra_EncodePng(const uint8_t* bgra, int32_t width, int32_t height, size_t stride, bool withAlpha);

// The largest side of a cursor image a peer may send (refused from the PNG header beyond it); the viewer
// scales any beyond its own cap down.
constexpr int32_t kMaxPeerCursorSide = 256;

// The pixels of a PNG (any colour type and depth) as straight-alpha BGRA. False, with out left null, for
// data that is not a whole PNG, and for an image wider or taller than maxSide, which is refused from its
// header before any pixel is decoded.
bool Ivra_DecodePng(const uint8_t* png, size_t length, int32_t maxSide, Ivra_Bitmap& out);
