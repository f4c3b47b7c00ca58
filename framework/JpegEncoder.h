#pragma once
// Encodes a picture as a baseline JFIF JPEG in memory.

#include "framework/Picture.h"

#include <cstdint>
#include <vector>

namespace fw {

// Quality on libjpeg's own 0..100 scale. Transparency is flattened onto white; a picture whose
// pixels are all grey becomes a one-channel JPEG; the picture's ICC profile is embedded. Colour
// is kept at full resolution (4:4:4) from quality 90 up and halved both ways (4:2:0) below.
// Throws fw::Error (headline "Could not encode the picture.") when libjpeg fails.
std::vector<std::uint8_t> EncodeJpeg(const Picture& picture, int quality);

} // namespace fw
