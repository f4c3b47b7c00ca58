// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The common kinds of TIFF, read band by band straight into the picture, by several readers when
// it is large.

#include "engine/codecs/TiffTags.h"
#include "engine/core/Picture.h"
#include "engine/core/Rows.h"

#include <tiffio.h>

#include <cstdint>
#include <string>

namespace engine {

// The common kinds of TIFF — 8-bit RGB, grey or palette and 16-bit RGB or grey, with or without
// alpha, in strips or tiles, stored pixel by pixel, upright, compressed in any way but old-style
// JPEG (JPEG-compressed YCbCr decoded as RGB) — are decoded band by band (a strip, or a row of
// tiles) into the picture, handed on to the sink band after band from the top: large
// ones by several readers at once (see BandReading), but uncompressed ones that arrive band after
// band. Nothing when the file is of another kind.
PicturePtr DecodeTiffStrips(TIFF* tiff, int fd, const std::string& path, std::uint64_t first_directory, const Tags& tags,
                         Picture::Commit commit, RowSink& sink);

} // namespace engine
