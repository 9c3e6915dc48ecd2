#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

namespace Ivra::Video::Decoder {

Ivra_VideoDecoder::~Ivra_VideoDecoder() = default;

bool Ivra_VideoDecoder::Initialize() { return InitDecoder(); }

}  // namespace Ivra::Video::Decoder
