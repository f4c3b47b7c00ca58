// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A TIFF file as the decoder has libtiff read it: through a view of an open descriptor that
// several readers share, its tags read once, libtiff's own reports silenced.

#include "engine/codecs/TiffTags.h"
#include "engine/core/Picture.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace engine {

struct TiffClose {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};

using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// The open file as libtiff reads it: with pread and an offset of its own, so that several readers
// can share one descriptor; never mapped, so that a file that shrinks while it is read cannot
// bring the program down. A view of a page after the first shows libtiff a header that points at
// the page's directory, which is then the first that libtiff reads: it goes there straight, not
// through every directory before it.
struct FileView {
    explicit FileView(int file, std::uint64_t first_directory = 0);

    int fd;
    bool coded_data_damaged = false; // see TiffCodedDataDamaged
    toff_t offset = 0;
    std::array<std::uint8_t, 16> header{};
    std::size_t header_bytes = 0; // of the header shown in place of the file's own
    bool shown = true;            // false when the file has no header to show in its place
};

// The file open through the view, at the directory it shows first.
TiffHandle OpenTiffView(FileView& view, const std::string& path);

// libtiff hands pixels over as R, G, B, A bytes, premultiplied except for grey pictures.
inline std::uint32_t TiffPixelToNative(std::uint32_t abgr, bool premultiply)
{
    const std::uint32_t a = abgr >> 24, r = abgr & 0xFF, g = abgr >> 8 & 0xFF, b = abgr >> 16 & 0xFF;
    if (premultiply)
        return PremultipliedPixel(r, g, b, a);
    return a << 24 | std::min(r, a) << 16 | std::min(g, a) << 8 | std::min(b, a);
}

// libtiff reports through process-wide handlers; the program says what went wrong itself.
void SilenceLibtiff();

// The tags that decide how the directory libtiff is at is read.
Tags ReadTiffTags(TIFF* tiff);

// The directory's ICC profile, if any, kept with the picture.
void KeepTiffProfile(TIFF* tiff, Picture& picture);

// Sets a JPEG-compressed picture stored as YCbCr to be decoded as RGB (libtiff's JPEG codec
// converts it, as its whole-picture reader has it do).
void DecodeYcbcrAsRgb(TIFF* reader, const Tags& tags);

} // namespace engine
