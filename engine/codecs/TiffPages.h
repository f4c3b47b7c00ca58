// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The pages of a TIFF file.

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// A page of a TIFF file: its directory's number, as libtiff counts the file's directories, and
// the directory's place in the file.
struct TiffPage {
    std::uint32_t directory = 0;
    std::uint64_t offset = 0;
};

// The pages of the TIFF file open on `fd`: every directory of the file's chain but those that
// say they hold a smaller copy of a page or a mask (the first is a page whatever it says), up to
// the first that cannot be read. Throws engine::Error when the file cannot be read as TIFF at all.
// The pages of the last few files counted are kept, with each file's identity (device, inode,
// size, times of change): a file that has not changed since is not counted again.
std::vector<TiffPage> TiffPages(int fd, const std::string& path);

} // namespace engine
