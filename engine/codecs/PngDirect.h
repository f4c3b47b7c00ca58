// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The direct reader of the commonest PNG files: grey, grey and alpha, RGB and RGBA of eight or
// sixteen bits a sample and eight-bit palettes (with their alphas), interlaced or not, without any
// other transparency. It reads the chunks itself, checking every checksum, inflates the picture's
// data as the chunks are read (with ISA-L) straight into the picture's own memory, and unfilters
// and converts the rows in place, front to back, handing each on as it is done.
//
// It takes only files that it can show to be whole and sound. Anything else (another kind of
// PNG, a damaged file, an unusual one) it leaves to libpng, which then opens it or says what is
// wrong: so the program opens and refuses the same files, with the same messages, either way.
// What it finds only once rows have been handed on, libpng decides from the file as a whole.

#include "engine/codecs/DecodeOptions.h"
#include "engine/core/Picture.h"
#include "engine/core/Rows.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct DirectPng {
    PicturePtr picture;          // none: the file is left to libpng, and nothing was handed on
    std::int64_t rows_final = 0; // rows 0 to rows_final - 1 hold their final pixels
    bool whole = false;          // read to its end and taken; otherwise libpng decides the rest
};

// Reads the file as far as it takes it. The picture goes to the sink once its data is
// seen to be of a kind this reader takes. Throws OpenError for a picture too large for this
// computer, and bad_alloc.
DirectPng ReadPngDirect(int fd, const std::string& path, RowSink& sink, const DecodeOptions& options = {});

// The colour profile in an iCCP chunk's data (a name, a zero byte, the compression method and the
// profile compressed with zlib), or nothing when the chunk does not hold one.
std::vector<std::uint8_t> ProfileOfIccpChunk(const std::uint8_t* data, std::size_t size);

// Whether an ancillary PNG chunk of this type changes how the picture looks here: its
// transparency, its colour profile or colour space, its orientation (in its EXIF). Damaged, such
// a chunk refuses the picture; any other damaged ancillary chunk is passed over.
inline bool ChunkChangesTheLook(std::string_view type)
{
    return type == "tRNS" || type == "iCCP" || type == "sRGB" || type == "eXIf";
}

} // namespace engine
