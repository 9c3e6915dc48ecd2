#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

namespace Ivra::Video::Decoder {

Ivra_VideoDecoder::~Ivra_VideoDecoder() = default;

bool Ivra_VideoDecoder::Initialize() { return InitDecoder(); }

bool Ivra_VideoDecoder::GetPlanes(void*, PicturePlanes&) { return false; }

}  // namespace Ivra::Video::Decoder
