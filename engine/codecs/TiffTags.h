// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tags that decide how a TIFF picture is read, read once.

#include <tiffio.h>

#include <cstdint>

namespace fw {

struct Tags {
    std::uint32_t width = 0, height = 0, rows_per_strip = 0;
    std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    std::uint16_t compression = COMPRESSION_NONE, extra_count = 0;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    bool photometric_given = false; // libtiff guesses the colour model of a file without the tag
    std::uint16_t* extra_types = nullptr;
};

} // namespace fw
