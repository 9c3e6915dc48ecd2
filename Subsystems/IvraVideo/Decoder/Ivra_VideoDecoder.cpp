#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

namespace Ivra::Video::Decoder {

Ivra_VideoDecoder::~Ivra_VideoDecoder() = default;

bool Ivra_VideoDecoder::Initialize() { return InitDecoder(); }

bool Ivra_VideoDecoder::GetPlanes(void*, PicturePlanes&) { return false; }

std::shared_ptr<Ivra_HeldPicture> Ivra_VideoDecoder::HoldPicture(void*) { return nullptr; }

}  // namespace Ivra::Video::Decoder
