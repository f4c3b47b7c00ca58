// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Picture files in every variant the program reads, written by the tests themselves: BMP by hand,
// PNG with libpng, TIFF with libtiff. Each writer returns the pixels the file holds exactly, which
// is what a correct decoder must give back.

#include "tests/support/Pictures.h"

#include <png.h>
#include <tiffio.h>

#include <string>

namespace test {

struct BmpVariant {
    int bits = 24;           // 1, 4, 8, 16, 24 or 32
    bool top_down = false;
    bool rle = false;        // RLE8 for 8 bits, RLE4 for 4 bits
    bool bitfields = false;  // 16 bits: 5-6-5 masks; 32 bits: with an alpha mask (V5 header)
    bool one_colour = false; // palette: the first colour throughout, as runs as long as RLE allows
    bool end_code = true;    // RLE: the end-of-bitmap code after the last row
    bool os2 = false;        // the old 12-byte OS/2 header, with three-byte table entries
    int gap = 0;             // bytes between the colour table and the pixels
    bool needless_table = false; // a colour table of 16 entries before direct-colour pixels
    std::string icc_profile = {}; // embedded with a V5 header when not empty
};
Rgba WriteBmp(const std::string& path, const Rgba& source, const BmpVariant& variant);

struct PngVariant {
    int color_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;  // 1, 2, 4, 8 or 16, as the colour type allows
    bool interlaced = false;
    bool palette_alpha = false; // palette with a tRNS chunk
    std::string icc_profile = {}; // embedded as an iCCP chunk when not empty
};
Rgba WritePngVariant(const std::string& path, const Rgba& source, const PngVariant& variant);

struct TiffVariant {
    int photometric = PHOTOMETRIC_RGB; // MINISBLACK, RGB, PALETTE, SEPARATED (CMYK) or YCBCR (with JPEG)
    int bits = 8;         // 8 or 16 (palette: 8)
    bool alpha = false;   // an extra, unassociated alpha sample (grey and RGB)
    int compression = COMPRESSION_NONE; // NONE, LZW, ADOBE_DEFLATE, PACKBITS or JPEG
    bool tiled = false;
    int orientation = 1;  // 1 to 8
    int pages = 1;        // the pages after the first hold other pixels
    std::string icc_profile = {};
    int predictor = PREDICTOR_NONE; // or PREDICTOR_HORIZONTAL (differencing), with LZW or Deflate
};
Rgba WriteTiff(const std::string& path, const Rgba& source, const TiffVariant& variant);

// A blank 1-bit page (white, as a scanner writes the back of a sheet) in one strip.
void WriteBlankTiffPage(const std::string& path, int width, int height, int compression);

// A TIFF file of several pages, 8 bits, LZW, in strips of 16 rows: each page's kind ("rgb",
// "grey", "palette"; "thumbnail" for a smaller copy of a page, or "mask" for a page's 1-bit
// transparency mask, neither of which is a page itself)
// and size. Directory N (from 1) is described as "page N", and its samples are 40 N + the row's
// number (through an inverting grey palette for "palette").
struct TiffPageVariant {
    std::string kind;
    int width, height;
};
// `mode` as libtiff's TIFFOpen takes it: "wb" writes a big-endian file, "w8" a BigTIFF.
void WriteTiffPages(const std::string& path, const std::vector<TiffPageVariant>& pages, const char* mode = "w");

// A small but well-formed ICC profile (an RGB display profile with no tags).
std::string MinimalIccProfile();

// What a picture looks like once the orientation tag has been applied (1 to 8).
Rgba Oriented(const Rgba& stored, int orientation);

// Every variant the decoders read, named, with how far the decoded pixels may stray from what
// was written (JPEG-compressed TIFF, rounding of premultiplied alpha).
template <typename Variant>
struct Named {
    const char* name;
    Variant variant;
    int tolerance;
};

inline const Named<BmpVariant> kBmpVariants[] = {
    {"1 bit", {.bits = 1}, 0},
    {"4 bits", {.bits = 4}, 0},
    {"4 bits RLE", {.bits = 4, .rle = true}, 0},
    {"8 bits", {.bits = 8}, 0},
    {"8 bits RLE", {.bits = 8, .rle = true}, 0},
    {"8 bits top-down", {.bits = 8, .top_down = true}, 0},
    {"16 bits 5-5-5", {.bits = 16}, 0},
    {"16 bits 5-6-5 masks", {.bits = 16, .bitfields = true}, 0},
    {"24 bits", {.bits = 24}, 0},
    {"24 bits top-down", {.bits = 24, .top_down = true}, 0},
    {"32 bits", {.bits = 32}, 0},
    {"32 bits with alpha", {.bits = 32, .bitfields = true}, 0},
};

inline const Named<PngVariant> kPngVariants[] = {
    {"grey 1 bit", {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1}, 1},
    {"grey 2 bits", {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 2}, 1},
    {"grey 4 bits", {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 4}, 1},
    {"grey 8 bits", {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8}, 1},
    {"grey 16 bits", {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 16}, 1},
    {"RGB 8 bits", {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8}, 1},
    {"RGB 16 bits", {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 16}, 1},
    {"palette 1 bit", {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 1}, 1},
    {"palette 2 bits", {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 2}, 1},
    {"palette 4 bits", {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 4}, 1},
    {"palette 8 bits", {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8}, 1},
    {"palette with transparency", {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8, .palette_alpha = true}, 1},
    {"grey and alpha 8 bits", {.color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .bit_depth = 8}, 1},
    {"grey and alpha 16 bits", {.color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .bit_depth = 16}, 1},
    {"RGBA 8 bits", {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 8}, 1},
    {"RGBA 16 bits", {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 16}, 1},
    {"interlaced RGB", {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .interlaced = true}, 1},
    {"interlaced RGBA 16 bits", {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 16, .interlaced = true}, 1},
};

inline const Named<TiffVariant> kTiffVariants[] = {
    {"RGB uncompressed", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_NONE}, 0},
    {"RGB LZW", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW}, 0},
    {"RGB Deflate", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_ADOBE_DEFLATE}, 0},
    {"RGB PackBits", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_PACKBITS}, 0},
    {"RGB JPEG", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_JPEG}, 24},
    {"RGB 16 bits", {.photometric = PHOTOMETRIC_RGB, .bits = 16, .compression = COMPRESSION_LZW}, 0},
    {"RGBA", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .alpha = true, .compression = COMPRESSION_LZW}, 1},
    {"RGBA 16 bits", {.photometric = PHOTOMETRIC_RGB, .bits = 16, .alpha = true, .compression = COMPRESSION_ADOBE_DEFLATE}, 1},
    {"grey", {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 8, .compression = COMPRESSION_LZW}, 0},
    {"grey 16 bits", {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 16, .compression = COMPRESSION_NONE}, 0},
    {"grey and alpha", {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 8, .alpha = true, .compression = COMPRESSION_NONE}, 1},
    {"palette", {.photometric = PHOTOMETRIC_PALETTE, .bits = 8, .compression = COMPRESSION_LZW}, 0},
    {"CMYK", {.photometric = PHOTOMETRIC_SEPARATED, .bits = 8, .compression = COMPRESSION_LZW}, 1},
    {"RGB LZW, differenced", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW, .predictor = PREDICTOR_HORIZONTAL}, 0},
    {"CMYK LZW, differenced", {.photometric = PHOTOMETRIC_SEPARATED, .bits = 8, .compression = COMPRESSION_LZW, .predictor = PREDICTOR_HORIZONTAL}, 1},
    // Chroma at half resolution both ways: the noisy pattern's colours blur
    {"YCbCr JPEG", {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG}, 96},
    {"RGB in tiles", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW, .tiled = true}, 0},
    {"grey and alpha LZW, differenced, in tiles",
     {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 8, .alpha = true, .compression = COMPRESSION_LZW, .tiled = true, .predictor = PREDICTOR_HORIZONTAL}, 1},
    {"grey in tiles", {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 8, .compression = COMPRESSION_NONE, .tiled = true}, 0},
    {"YCbCr JPEG in tiles", {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG, .tiled = true}, 96},
    {"RGBA 16 bits in tiles", {.photometric = PHOTOMETRIC_RGB, .bits = 16, .alpha = true, .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true}, 1},
    {"first of two pages", {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW, .pages = 2}, 0},
};

// One PNG chunk: length, type, data and checksum.
std::vector<std::uint8_t> PngChunk(const char* type, const std::vector<std::uint8_t>& data);
// What an eight-bit RGB PNG (RGBA with `alpha`) holds before compression: each row led by its
// filter type, row y filtered with filters[y % filters.size()] (0 none, 1 sub, 2 up, 3 average,
// 4 Paeth); written here rather than by libpng, which chooses the filters itself.
std::vector<std::uint8_t> FilteredPngData(const Rgba& source, bool alpha, const std::vector<int>& filters);
// Rows of bytes, `pixel_bytes` a pixel, filtered likewise: row y by filters[y % filters.size()].
std::vector<std::uint8_t> FilteredPngRows(const std::vector<std::vector<std::uint8_t>>& rows, std::size_t pixel_bytes,
                                          const std::vector<int>& filters);
// A PNG file of that data compressed with zlib, in IDAT chunks of at most `idat_bytes`.
std::vector<std::uint8_t> PngFile(const Rgba& source, bool alpha, const std::vector<std::uint8_t>& data,
                                  std::size_t idat_bytes = 8192);

// Gives the PNG file at `path` an eXIf chunk, after its header, whose one entry is this
// orientation (1 to 8; 6: to be turned a quarter clockwise to be seen).
void AddPngExifOrientation(const std::string& path, int orientation);

// Hostile files: headers that declare a picture of width × height with next to no data behind them.
std::vector<std::uint8_t> PngDeclaring(std::uint32_t width, std::uint32_t height);
// A whole, sound PNG of width × height black pixels, a bit each: 400 000 000 × 1 is 48 KB.
std::vector<std::uint8_t> BlackPng(std::uint32_t width, std::uint32_t height);
// compression 0 (none, 24 bits a pixel) or 1 (RLE8, 8 bits a pixel with a tiny palette).
std::vector<std::uint8_t> BmpDeclaring(std::int32_t width, std::int32_t height, int compression);
// A BMP of two colours (black, white) for compression 1 (RLE8) or 2 (RLE4), 24 bits for 0, with
// `data` as its pixel data.
std::vector<std::uint8_t> BmpWithData(std::int32_t width, std::int32_t height, int compression, const std::vector<std::uint8_t>& data);
// An LZW TIFF of one row a strip, whose strips all point at the same small block of data.
std::vector<std::uint8_t> TiffStripsSharingOneBlock(std::uint32_t width, std::uint32_t height);

// Metadata as files carry it. A little-endian TIFF structure: header, `leading` bytes at offset 8
// (a picture's pixels), then the directories, the first being IFD0; a field whose `directory` is
// set points to that directory (EXIF 34665, GPS 34853), others hold `value` (in the file's order).
struct TiffField {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> value = {};
    int directory = -1;
};
std::vector<std::uint8_t> TiffStructure(std::vector<std::vector<TiffField>> directories,
                                        const std::vector<std::uint8_t>& leading = {});
// Text chunks of PNG: tEXt (zTXt when `compress`), and iTXt.
std::vector<std::uint8_t> PngTextChunk(const std::string& keyword, const std::string& text, bool compress = false);
std::vector<std::uint8_t> PngInternationalTextChunk(const std::string& keyword, const std::string& text, bool compress);
// A profile as "Raw profile type NAME" text holds it: name, length and the bytes in hexadecimal.
std::string RawProfileText(const std::string& name, const std::vector<std::uint8_t>& profile);
// An eight-bit RGB PNG file of the picture with these chunks after IHDR.
std::vector<std::uint8_t> PngWithChunks(const Rgba& source, const std::vector<std::vector<std::uint8_t>>& chunks);
// A camera's EXIF, GPS position and maker's note; an XMP packet; IPTC datasets (caption, byline).
std::vector<std::vector<TiffField>> CameraDirectories();
std::string SmallXmpPacket();
std::vector<std::uint8_t> IptcDatasets();
// Files of every kind of metadata the program reads: PNG eXIf, XMP, raw profiles and text, and a
// TIFF with EXIF, GPS, XMP and IPTC. Returns the paths written.
std::vector<std::string> WriteMetadataVariants(const std::string& folder);

// Writes one small file of every variant above and of every hostile kind into the folder, as the
// fuzzer's seed corpus and the damaged-file tests' starting point. Returns the paths written.
std::vector<std::string> WriteEveryVariant(const std::string& folder);

} // namespace test
