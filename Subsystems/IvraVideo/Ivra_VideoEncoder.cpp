#include "Subsystems/IvraVideo/Ivra_VideoEncoder.h"

namespace Ivra::Video::Encoder {

Ivra_VideoEncoder::~Ivra_VideoEncoder() = default;

bool Ivra_VideoEncoder::IsGPUDriverUpToDateForEncoder(std::string& /*message*/) { return true; }

}  // namespace Ivra::Video::Encoder
