// The picture the camera shows while the engine delivers none: NV12, luma 22 with Cb 130, Cr 127,
// and a light downward chevron (luma 165, Cb 72, Cr 149) centred, 0.36 of the height tall, its
// stroke narrowing towards the tip. Pure function; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace brenic::vcam::module {

// Fills out with the w x h picture (both even), w x h x 3 / 2 bytes.
void MakePlaceholder(uint32_t width, uint32_t height, std::vector<uint8_t>& out);

}  // namespace brenic::vcam::module
