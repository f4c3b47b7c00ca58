// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tags that decide how a TIFF picture is read, read once; and the damage a reader of its
// data was told of.

#include <tiffio.h>

#include <cstdint>

namespace engine {

struct Tags {
    std::uint32_t width = 0, height = 0, rows_per_strip = 0;
    std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    std::uint16_t compression = COMPRESSION_NONE, extra_count = 0;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    bool photometric_given = false; // libtiff guesses the colour model of a file without the tag
    std::uint16_t* extra_types = nullptr;
};

// Whether the data that `tiff` has decoded so far was damaged although it decoded: libjpeg's
// warnings of corrupt data in a JPEG-compressed picture, which libtiff passes on and goes on
// past. Set for a handle opened by the TIFF decoder.
bool TiffCodedDataDamaged(TIFF* tiff);

} // namespace engine
