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

// A small but well-formed ICC profile (an RGB display profile with no tags).
std::string MinimalIccProfile();

// What a picture looks like once the orientation tag has been applied (1 to 8).
Rgba Oriented(const Rgba& stored, int orientation);

// Hostile files: headers that declare a picture of width × height with next to no data behind them.
std::vector<std::uint8_t> PngDeclaring(std::uint32_t width, std::uint32_t height);
// compression 0 (none, 24 bits a pixel) or 1 (RLE8, 8 bits a pixel with a tiny palette).
std::vector<std::uint8_t> BmpDeclaring(std::int32_t width, std::int32_t height, int compression);
// An LZW TIFF of one row a strip, whose strips all point at the same small block of data.
std::vector<std::uint8_t> TiffStripsSharingOneBlock(std::uint32_t width, std::uint32_t height);

} // namespace test
