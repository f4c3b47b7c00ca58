#pragma once
// Picture files in every variant the program reads, written by the tests themselves: BMP by hand,
// PNG with libpng, TIFF with libtiff. Each writer returns the pixels the file holds exactly, which
// is what a correct decoder must give back.

#include "tests/support/Pictures.h"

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
    int color_type = 2; // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    int bit_depth = 8;  // 1, 2, 4, 8 or 16, as the colour type allows
    bool interlaced = false;
    bool palette_alpha = false; // palette with a tRNS chunk
    std::string icc_profile = {}; // embedded as an iCCP chunk when not empty
};
Rgba WritePngVariant(const std::string& path, const Rgba& source, const PngVariant& variant);

struct TiffVariant {
    int photometric = 2;  // 1 grey, 2 RGB, 3 palette, 5 CMYK
    int bits = 8;         // 8 or 16 (palette: 8)
    bool alpha = false;   // an extra, unassociated alpha sample (grey and RGB)
    int compression = 1;  // 1 none, 5 LZW, 8 Deflate, 32773 PackBits, 7 JPEG
    bool tiled = false;
    int orientation = 1;  // 1 to 8
    int pages = 1;        // the pages after the first hold other pixels
    std::string icc_profile = {};
};
Rgba WriteTiff(const std::string& path, const Rgba& source, const TiffVariant& variant);

// A blank 1-bit page (white, as a scanner writes the back of a sheet) in one strip.
void WriteBlankTiffPage(const std::string& path, int width, int height, int compression);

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
    {"1 bit", {1}, 0},
    {"4 bits", {4}, 0},
    {"4 bits RLE", {4, false, true}, 0},
    {"8 bits", {8}, 0},
    {"8 bits RLE", {8, false, true}, 0},
    {"8 bits top-down", {8, true}, 0},
    {"16 bits 5-5-5", {16}, 0},
    {"16 bits 5-6-5 masks", {16, false, false, true}, 0},
    {"24 bits", {24}, 0},
    {"24 bits top-down", {24, true}, 0},
    {"32 bits", {32}, 0},
    {"32 bits with alpha", {32, false, false, true}, 0},
};

inline const Named<PngVariant> kPngVariants[] = {
    {"grey 1 bit", {0, 1}, 1},          {"grey 2 bits", {0, 2}, 1},          {"grey 4 bits", {0, 4}, 1},
    {"grey 8 bits", {0, 8}, 1},         {"grey 16 bits", {0, 16}, 1},        {"RGB 8 bits", {2, 8}, 1},
    {"RGB 16 bits", {2, 16}, 1},        {"palette 1 bit", {3, 1}, 1},        {"palette 2 bits", {3, 2}, 1},
    {"palette 4 bits", {3, 4}, 1},      {"palette 8 bits", {3, 8}, 1},       {"palette with transparency", {3, 8, false, true}, 1},
    {"grey and alpha 8 bits", {4, 8}, 1}, {"grey and alpha 16 bits", {4, 16}, 1}, {"RGBA 8 bits", {6, 8}, 1},
    {"RGBA 16 bits", {6, 16}, 1},       {"interlaced RGB", {2, 8, true}, 1}, {"interlaced RGBA 16 bits", {6, 16, true}, 1},
};

inline const Named<TiffVariant> kTiffVariants[] = {
    {"RGB uncompressed", {2, 8, false, 1}, 0},
    {"RGB LZW", {2, 8, false, 5}, 0},
    {"RGB Deflate", {2, 8, false, 8}, 0},
    {"RGB PackBits", {2, 8, false, 32773}, 0},
    {"RGB JPEG", {2, 8, false, 7}, 24},
    {"RGB 16 bits", {2, 16, false, 5}, 0},
    {"RGBA", {2, 8, true, 5}, 1},
    {"RGBA 16 bits", {2, 16, true, 8}, 1},
    {"grey", {1, 8, false, 5}, 0},
    {"grey 16 bits", {1, 16, false, 1}, 0},
    {"grey and alpha", {1, 8, true, 1}, 1},
    {"palette", {3, 8, false, 5}, 0},
    {"CMYK", {5, 8, false, 5}, 1},
    {"RGB in tiles", {2, 8, false, 5, true}, 0},
    {"RGBA 16 bits in tiles", {2, 16, true, 8, true}, 1},
    {"first of two pages", {2, 8, false, 5, false, 1, 2}, 0},
};

// Hostile files: headers that declare a picture of width × height with next to no data behind them.
std::vector<std::uint8_t> PngDeclaring(std::uint32_t width, std::uint32_t height);
// compression 0 (none, 24 bits a pixel) or 1 (RLE8, 8 bits a pixel with a tiny palette).
std::vector<std::uint8_t> BmpDeclaring(std::int32_t width, std::int32_t height, int compression);
// An LZW TIFF of one row a strip, whose strips all point at the same small block of data.
std::vector<std::uint8_t> TiffStripsSharingOneBlock(std::uint32_t width, std::uint32_t height);

// Writes one small file of every variant above and of every hostile kind into the folder, as the
// fuzzer's seed corpus and the damaged-file tests' starting point. Returns the paths written.
std::vector<std::string> WriteEveryVariant(const std::string& folder);

} // namespace test
