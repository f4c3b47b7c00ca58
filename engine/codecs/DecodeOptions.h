// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How a picture file is to be decoded, from its caller to every decoder.

#include "engine/core/Picture.h"
#include "engine/core/PictureFormats.h"

#include <cstdint>
#include <string>

namespace engine {

struct DecodeOptions {
    // A picture wider or taller than this is refused from its header (0: any): one that JPEG
    // could not hold, for a caller that can do nothing else with it.
    std::int64_t largest_side = 0;
    // Without it, what the file says about itself is not read.
    bool with_metadata = true;
    // The picture is for a conversion (korvantile-convert), which holds the JPEG file it makes
    // and at most the picture's own pixels, not the window's several copies of them.
    bool for_conversion = false;
    // Which page of a file of several (a TIFF file's, as TiffPages counts them): 0 for the first.
    int page = 0;
    // The JPEG is of the picture shrunk to fit in this box (see FittedSize), and its metadata
    // gives that size; no box when a side is 0.
    PictureSize fit;
    // The profile a CMYK picture without one of its own is converted through (see
    // kStandardCmykProfile): none, by plain ink arithmetic, when it cannot be opened.
    std::string cmyk_profile = kStandardCmykProfile;
};

} // namespace engine
