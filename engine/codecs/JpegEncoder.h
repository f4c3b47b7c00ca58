// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Encodes a picture as a baseline JFIF JPEG.

#include "engine/core/Picture.h"
#include "engine/core/PictureFormats.h"
#include "engine/core/Rows.h"
#include "engine/core/SpillingBytes.h"

#include <cstddef>

namespace engine {

// A JPEG file as the encoder made it: in memory, and beyond kJpegHeldInMemory bytes in a scratch
// file, so that a very large picture's JPEG takes no more memory than a smaller one's.
using JpegBytes = SpillingBytes;
constexpr std::size_t kJpegHeldInMemory = 8 << 20;

// Quality on libjpeg's own 0..100 scale. Transparency is flattened onto white; a picture whose
// pixels are all grey becomes a one-channel JPEG, unless its ICC profile is an RGB one; the
// profile is embedded when it is of the JPEG's own colour space and not too large. Colour is
// kept as `coding` says (by default at full resolution, 4:4:4, from quality 90 up, and halved
// both ways, 4:2:0, below). The Huffman tables are made for the picture's own data unless asked
// otherwise (the pixels and quantisation tables are the same either way).
// Throws engine::Error (headline "Could not encode the picture.") when libjpeg fails, and
// std::bad_alloc when memory runs out.
JpegBytes EncodeJpeg(const Picture& picture, int quality, JpegCoding coding = {});
// The same with the picture's rows from `source` (a decoder still at work, say): each is encoded
// as soon as it has arrived and reported taken once libjpeg holds it; a source that is stopped
// stops the encoding between rows (Error).
JpegBytes EncodeJpeg(const Picture& picture, int quality, RowSource& source, JpegCoding coding = {});

} // namespace engine
