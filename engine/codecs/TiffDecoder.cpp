// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffDecoder.h"

#include "engine/codecs/Limits.h"
#include "engine/codecs/OpenError.h"
#include "engine/codecs/TiffColourManaged.h"
#include "engine/codecs/TiffFile.h"
#include "engine/codecs/TiffStrips.h"
#include "engine/core/Rows.h"

#include <algorithm>
#include <memory>

namespace engine {
namespace {

// How far the pixel data of a picture this wide can expand, by its compression.
std::uint64_t expansion_of(std::uint16_t compression, std::uint32_t width)
{
    switch (compression) {
    case COMPRESSION_NONE: return Expansion::kNone;
    case COMPRESSION_PACKBITS: return Expansion::kPackBits;
    case COMPRESSION_LZW: return Expansion::kLzw;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return std::max<std::uint64_t>(Expansion::kFax, width);
    default: return Expansion::kDeflate;
    }
}

} // namespace

PicturePtr DecodeTiff(int fd, const std::string& path, RowSink& sink, const DecodeOptions& options,
                      const TiffPage& page)
{
    SilenceLibtiff();
    const std::uint64_t first_directory = page.directory > 0 ? page.offset : 0;
    FileView view(fd, first_directory);
    const auto tiff = OpenTiffView(view, path);
    const Tags tags = ReadTiffTags(tiff.get());
    const std::uint32_t width = tags.width, height = tags.height;
    const auto commit =
        CheckDeclaredSize(path, width, height, std::int64_t{tags.bits} * tags.samples, FileSize(fd), expansion_of(tags.compression, width), options);
    PicturePtr picture = DecodeTiffStrips(tiff.get(), fd, path, first_directory, tags, commit, sink);
    if (picture)
        return picture;
    const auto another_reader = [&]() -> std::shared_ptr<TIFF> {
        auto second_view = std::make_shared<FileView>(fd, first_directory);
        auto second = OpenTiffView(*second_view, path);
        return {second.release(), [second_view](TIFF* reader) { TIFFClose(reader); }};
    };
    if ((picture = DecodeTiffColourManaged(tiff.get(), path, tags, options.cmyk_profile, commit, sink, another_reader)))
        return picture;
    char reason[1024] = "";
    if (!TIFFRGBAImageOK(tiff.get(), reason))
        throw OpenError(path, Format(Tr("The TIFF picture is of a kind this program cannot read ({0})."), {reason}));

    auto raster = NewWholePicture(sink, width, height, commit);
    auto* pixels = reinterpret_cast<std::uint32_t*>(raster->Data());
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, pixels, ORIENTATION_TOPLEFT, 1) || TiffCodedDataDamaged(tiff.get()))
        throw OpenError::Damaged(path, "TIFF: libtiff's reader of whole pictures fails");

    // libtiff premultiplies the unassociated alpha of colour pictures but not that of grey ones;
    // associated alpha is premultiplied in the file already.
    const bool grey = tags.photometric == PHOTOMETRIC_MINISBLACK || tags.photometric == PHOTOMETRIC_MINISWHITE;
    const bool straight_alpha = grey && tags.extra_count > 0 && tags.extra_types[0] == EXTRASAMPLE_UNASSALPHA;
    const std::size_t count = std::size_t{width} * height;
    for (std::size_t i = 0; i < count; ++i)
        pixels[i] = TiffPixelToNative(pixels[i], straight_alpha);

    // libtiff has already flipped rows and columns; orientations 5 to 8 also exchange the axes,
    // which is a transposition (5) of what it flipped, or one about the other diagonal (7).
    picture = raster;
    if (tags.orientation >= ORIENTATION_LEFTTOP && tags.orientation <= ORIENTATION_LEFTBOT) {
        const bool anti = tags.orientation == ORIENTATION_RIGHTTOP || tags.orientation == ORIENTATION_LEFTBOT;
        picture = TurnedUpright(pixels, width, height, anti ? ORIENTATION_RIGHTBOT : ORIENTATION_LEFTTOP);
    }
    KeepTiffProfile(tiff.get(), *picture);
    return picture;
}

} // namespace engine
