// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// PNG pictures, read straight into a picture's pixels: the commonest kinds by the program's own
// reader (PngDirect.h), everything else by libpng.

#include "engine/codecs/DecodeOptions.h"
#include "engine/core/Picture.h"

#include <string>

namespace fw {

class PictureArrival;

// Which reader reads a PNG file: the fastest that takes it, or libpng alone (to compare them).
enum class PngReader { kFastest, kLibpngOnly };

// Reads the PNG file open on `fd`, keeping its colour profile. Throws fw::Error headed "Could not
// open “name”." with the cause. Rows are handed on to the arrival, if any, as they are read.
PicturePtr DecodePng(int fd, const std::string& path, PictureArrival* arrival = nullptr,
                     PngReader reader = PngReader::kFastest, const DecodeOptions& options = {});

} // namespace fw
