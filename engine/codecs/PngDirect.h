// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The direct reader of the commonest PNG files: eight-bit RGB and RGBA without interlacing or
// transparency chunk. It reads the chunks itself, checking every checksum, inflates the whole
// picture with libdeflate in one call straight into the picture's own memory, and unfilters and
// converts the rows in place, front to back, in one pass.
//
// It takes only files that it can show to be whole and sound. Anything else (another kind of
// PNG, a damaged file, an unusual one) it leaves to libpng, which then opens it or says what is
// wrong: so the program opens and refuses the same files, with the same messages, either way.

#include "engine/Picture.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fw {

class PictureArrival;

// The picture, or nullptr when the file is left to libpng; nothing has been handed to the
// arrival then. Throws OpenError for a picture too large for this computer, and bad_alloc.
PicturePtr ReadPngDirect(int fd, const std::string& path, PictureArrival* arrival);

// The colour profile in an iCCP chunk's data (a name, a zero byte, the compression method and the
// profile compressed with zlib), or nothing when the chunk does not hold one.
std::vector<std::uint8_t> ProfileOfIccpChunk(const std::uint8_t* data, std::size_t size);

} // namespace fw
