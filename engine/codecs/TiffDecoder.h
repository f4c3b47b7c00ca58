// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TIFF pictures, read straight into a picture's pixels with libtiff.

#include "engine/Picture.h"
#include "engine/codecs/DecodeOptions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fw {

class PictureArrival;

// A page of a TIFF file: its directory's number, as libtiff counts the file's directories, and
// the directory's place in the file.
struct TiffPage {
    std::uint32_t directory = 0;
    std::uint64_t offset = 0;
};

// The pages of the TIFF file open on `fd`: every directory of the file's chain but those that
// say they hold a smaller copy of a page or a mask (the first is a page whatever it says), up to
// the first that cannot be read. Throws fw::Error when the file cannot be read as TIFF at all.
// The pages of the last few files counted are kept, with each file's identity (device, inode,
// size, times of change): a file that has not changed since is not counted again.
std::vector<TiffPage> TiffPages(int fd, const std::string& path);

// Reads the picture of the TIFF file open on `fd` at its page `page` (as TiffPages found it; by
// default the first), its Orientation tag applied and its ICC profile kept. Throws fw::Error
// headed "Could not open “name”." with the cause. Rows are handed on to the arrival, if any, as
// they are read.
PicturePtr DecodeTiff(int fd, const std::string& path, PictureArrival* arrival = nullptr, const DecodeOptions& options = {},
                      const TiffPage& page = {});

} // namespace fw
