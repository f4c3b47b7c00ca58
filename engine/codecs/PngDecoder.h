// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// PNG pictures, read straight into a picture's pixels: the commonest kinds by the program's own
// reader (PngDirect.h), everything else by libpng.

#include "engine/codecs/DecodeOptions.h"
#include "engine/core/Picture.h"
#include "engine/core/Rows.h"

#include <string>

namespace engine {

// Which reader reads a PNG file: the fastest that takes it, or libpng alone (to compare them).
enum class PngReader { kFastest, kLibpngOnly };

// Reads the PNG file open on `fd`, keeping its colour profile. Throws engine::Error headed "Could not
// open “name”." with the cause. Rows are handed on to the sink as they are read.
PicturePtr DecodePng(int fd, const std::string& path, RowSink& sink,
                     PngReader reader = PngReader::kFastest, const DecodeOptions& options = {});

} // namespace engine
