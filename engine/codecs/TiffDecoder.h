// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TIFF pictures, read straight into a picture's pixels with libtiff.

#include "engine/Picture.h"
#include "engine/codecs/DecodeOptions.h"

#include <string>

namespace fw {

class PictureArrival;

// Reads the first page of the TIFF file open on `fd`, its Orientation tag applied and its ICC
// profile kept. Throws fw::Error headed "Could not open “name”." with the cause. Uncompressed
// rows are handed on to the arrival, if any, as they are read.
PicturePtr DecodeTiff(int fd, const std::string& path, PictureArrival* arrival = nullptr, const DecodeOptions& options = {});

} // namespace fw
