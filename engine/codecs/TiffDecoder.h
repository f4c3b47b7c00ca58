// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TIFF pictures, read straight into a picture's pixels with libtiff.

#include "engine/codecs/DecodeOptions.h"
#include "engine/codecs/TiffPages.h"
#include "engine/core/Picture.h"
#include "engine/core/Rows.h"

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// Reads the picture of the TIFF file open on `fd` at its page `page` (as TiffPages found it; by
// default the first), its Orientation tag applied and its ICC profile kept. Throws engine::Error
// headed "Could not open “name”." with the cause. Rows are handed on to the sink as they are
// read.
PicturePtr DecodeTiff(int fd, const std::string& path, RowSink& sink, const DecodeOptions& options = {},
                      const TiffPage& page = {});

} // namespace engine
