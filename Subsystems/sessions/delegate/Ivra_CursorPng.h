// The pointer image as the PNG that cursor-image packets carry (QImage only: safe off the GUI thread).
#pragma once

#include <cstdint>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"

// Empty for an empty, oversized (beyond 8192) or inconsistent image.
std::vector<uint8_t> Ivra_EncodeCursorPng(const Ivra::Video::CursorImage& image);
