// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding every BMP, PNG and TIFF variant people have, pixel for pixel against what the test
// wrote; and refusing, with a message a person understands, every file that cannot be opened.

#include "engine/codecs/FileBytes.h"
#include "engine/codecs/PictureDecoder.h"
#include "engine/core/Error.h"
#include "engine/core/PictureArrival.h"
#include "engine/core/PictureFormats.h"
#include "engine/front/FileReference.h"
#include "engine/front/Saving.h"
#include "tests/fuzz/EnginePath.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <random>
#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

using test::Rgba;

// A CMYK picture without a profile as the fixtures compute it: by plain ink arithmetic (the
// standard press profile taken for it instead is tried in DecodeColour).
engine::PicturePtr open(const std::string& path)
{
    engine::DecodeOptions options;
    options.cmyk_profile.clear();
    return engine::DecodePictureFile(path, options);
}

// The message a failed open shows: headline and detail.
std::string refusal(const std::string& path)
{
    try {
        open(path);
    } catch (const engine::Error& e) {
        return std::string(e.what()) + " " + e.Detail();
    }
    return "(opened)";
}

// Which of the checks that say "damaged or cut short" refused the file, in a developer's words.
std::string reason(const std::string& path)
{
    try {
        open(path);
    } catch (const engine::Error& e) {
        return e.Reason();
    }
    return "(opened)";
}

const Rgba kSource = test::Gradient(37, 23, true);

// Writes each variant with the writer, opens it and compares it pixel for pixel. The decoder says
// the picture is grey throughout (so that the JPEG encoder need not look) where `grey_kind` says
// the variant's kind is grey, and then not a pixel has colour.
template <typename Variant, std::size_t N, typename Writer>
void expect_every_variant_decodes(const test::Named<Variant> (&variants)[N], const char* file, Writer write,
                                  bool (*grey_kind)(const Variant&) = nullptr)
{
    test::TempFolder folder;
    for (const auto& c : variants) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / file;
        const Rgba expected = write(path, kSource, c.variant);
        engine::PicturePtr picture;
        ASSERT_NO_THROW(picture = open(path)) << refusal(path);
        EXPECT_LE(test::Difference(*picture, expected), c.tolerance);
        EXPECT_EQ(picture->GreyThroughout(), grey_kind && grey_kind(c.variant));
        for (std::int64_t y = 0; picture->GreyThroughout() && y < picture->Height(); ++y)
            ASSERT_TRUE(std::all_of(picture->Row(y), picture->Row(y) + picture->Width(), engine::IsGreyPixel)) << "row " << y;
    }
}

TEST(DecodeBmp, EveryDepthAndLayout) { expect_every_variant_decodes(test::kBmpVariants, "picture.bmp", test::WriteBmp); }

TEST(DecodePng, EveryColourTypeAndDepth)
{
    expect_every_variant_decodes(test::kPngVariants, "picture.png", test::WritePngVariant,
                                 +[](const test::PngVariant& v) { return (v.color_type & PNG_COLOR_MASK_COLOR) == 0; });
}

TEST(DecodeTiff, EveryLayoutCompressionAndColourModel)
{
    expect_every_variant_decodes(test::kTiffVariants, "picture.tiff", test::WriteTiff,
                                 +[](const test::TiffVariant& v) { return v.photometric == PHOTOMETRIC_MINISBLACK; });
}

// Large pictures of the common kinds are decoded strip by strip on two cores; each strip must
// land in its own rows, and a strip that cannot be read on either core refuses the file.
TEST(DecodeTiff, LargePicturesInStripsDecodeAlikeOnTwoCores)
{
    test::TempFolder folder;
    for (const auto& c : test::kTiffVariants) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "large.tiff";
        const Rgba expected = test::WriteTiff(path, test::Gradient(1100, 1000, c.variant.alpha), c.variant);
        engine::PicturePtr picture;
        ASSERT_NO_THROW(picture = open(path)) << refusal(path);
        EXPECT_LE(test::Difference(*picture, expected), c.tolerance);
        if (c.variant.pages > 1)
            continue; // cutting the last page leaves the first whole
        auto bytes = test::ReadFile(path);
        bytes.resize(bytes.size() * 3 / 4);
        test::WriteFile(path, bytes);
        EXPECT_NE(refusal(path).find("damaged or cut short"), std::string::npos) << refusal(path);
    }
}

// Tiles and JPEG-compressed YCbCr are read band by band, as strips are, the larger pictures by
// several readers (each tile by one of them): the pixels are libtiff's own whole-picture
// reader's, exactly.
TEST(DecodeTiff, TilesAndJpegDecodeAsLibtiffsOwnReader)
{
    test::TempFolder folder;
    const test::TiffVariant variants[] = {
        {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG},
        {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG, .tiled = true},
        {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_JPEG, .tiled = true},
        {.photometric = PHOTOMETRIC_PALETTE, .bits = 8, .compression = COMPRESSION_LZW, .tiled = true},
    };
    for (const auto& [width, height] : {std::pair{300, 200}, std::pair{1100, 1000}})
        for (const auto& variant : variants) {
            SCOPED_TRACE("photometric " + std::to_string(variant.photometric) + (variant.tiled ? ", tiles, " : ", strips, ") +
                         std::to_string(width) + " × " + std::to_string(height));
            const std::string path = folder / "picture.tiff";
            test::WriteTiff(path, test::Gradient(width, height), variant);
            TIFF* tiff = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tiff, nullptr);
            const auto columns = static_cast<std::size_t>(width);
            std::vector<std::uint32_t> abgr(columns * static_cast<std::size_t>(height));
            ASSERT_TRUE(TIFFReadRGBAImageOriented(tiff, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                                  abgr.data(), ORIENTATION_TOPLEFT, 1));
            TIFFClose(tiff);
            const auto picture = open(path);
            int worst = 0;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const std::uint32_t theirs = abgr[static_cast<std::size_t>(y) * columns + static_cast<std::size_t>(x)],
                                        ours = picture->Row(y)[x];
                    for (int c = 0; c < 3; ++c)
                        worst = std::max(worst, std::abs(static_cast<int>(theirs >> (8 * c) & 0xFF) - static_cast<int>(ours >> (16 - 8 * c) & 0xFF)));
                }
            EXPECT_EQ(worst, 0);
        }
}

// JPEG-compressed data that libjpeg can decode only with warnings of corrupt data (bytes garbled
// inside a strip or tile) is damage, as a failed checksum is; in strips and tiles, RGB and YCbCr,
// and CMYK, which is colour-managed.
TEST(DecodeTiff, CorruptJpegDataIsRefused)
{
    test::TempFolder folder;
    const test::TiffVariant variants[] = {
        {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG},
        {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_JPEG},
        {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG, .tiled = true},
        {.photometric = PHOTOMETRIC_SEPARATED, .bits = 8, .compression = COMPRESSION_JPEG},
    };
    for (const auto& variant : variants) {
        SCOPED_TRACE("photometric " + std::to_string(variant.photometric) + (variant.tiled ? ", tiles" : ", strips"));
        const std::string path = folder / "picture.tiff";
        test::WriteTiff(path, test::Gradient(600, 400, true), variant);
        ASSERT_NO_THROW(open(path)) << refusal(path);
        // Forty bytes in the middle of the first strip or tile's coded data overwritten with 0xff, which
        // libjpeg reads as a marker where none may be (zeros can pass for valid codes).
        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        toff_t* offsets = nullptr;
        ASSERT_TRUE(TIFFGetField(tiff, variant.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets));
        const toff_t first = offsets[0];
        const auto bytes = static_cast<std::size_t>(TIFFGetStrileByteCount(tiff, 0));
        TIFFClose(tiff);
        auto file = test::ReadFile(path);
        std::fill_n(file.begin() + static_cast<long>(first + bytes / 2), 40, 0xff);
        test::WriteFile(folder / "garbled.tiff", file);
        EXPECT_EQ(refusal(folder / "garbled.tiff"), "Could not open “garbled.tiff”. The picture is damaged or cut short.");
    }
}

// Sixteen-bit samples become eight by rounding, round(v × 255 / 65535), not by their high byte:
// values that are not a multiple of 257 tell the two apart, grey and colour, with alpha.
TEST(DecodeTiff, SixteenBitSamplesAreRounded)
{
    test::TempFolder folder;
    const std::vector<std::uint16_t> values{0, 0x0080, 0x40F0, 0x7F80, 0x80FF, 0xFE00, 0xFFFF, 0x1234};
    auto rounded = [](std::uint16_t v) { return static_cast<std::uint32_t>((v * 255u + 32767u) / 65535u); };
    for (const int samples : {1, 3}) {
        SCOPED_TRACE(std::to_string(samples) + " samples a pixel");
        const std::string path = folder / "sixteen.tiff";
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        const auto width = static_cast<std::uint32_t>(values.size());
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
        // Pixel x: values[x] in each colour (colour: the next two values after it in green and blue).
        std::vector<std::uint16_t> row;
        for (std::size_t x = 0; x < values.size(); ++x)
            for (int c = 0; c < samples; ++c)
                row.push_back(values[(x + static_cast<std::size_t>(c)) % values.size()]);
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), 0, 0), 1);
        TIFFClose(tiff);
        engine::PicturePtr picture;
        ASSERT_NO_THROW(picture = open(path)) << refusal(path);
        for (std::size_t x = 0; x < values.size(); ++x) {
            const std::uint32_t r = rounded(values[x]), g = rounded(values[(x + (samples - 1) / 2) % values.size()]),
                                b = rounded(values[(x + (samples - 1)) % values.size()]);
            EXPECT_EQ(picture->Row(0)[x], 0xFF000000u | r << 16 | g << 8 | b) << "pixel " << x;
        }
    }
}

TEST(DecodeTiff, AppliesTheOrientationTag)
{
    test::TempFolder folder;
    const Rgba source = test::Gradient(19, 11);
    // RGB through libtiff's reader, CMYK through the colour-managed one: both turn the picture.
    for (const auto& [photometric, tolerance] : {std::pair{PHOTOMETRIC_RGB, 0}, {PHOTOMETRIC_SEPARATED, 1}})
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE("photometric " + std::to_string(photometric) + ", orientation " + std::to_string(orientation));
            const std::string path = folder / "picture.tiff";
            const Rgba expected = test::WriteTiff(path, source, {.photometric = photometric, .bits = 8, .compression = COMPRESSION_LZW, .orientation = orientation});
            engine::PicturePtr picture;
            ASSERT_NO_THROW(picture = open(path)) << refusal(path);
            EXPECT_LE(test::Difference(*picture, expected), tolerance);
        }
}

// The window shows a PNG as its JPEG is seen, turned as its EXIF's orientation says (a TIFF is
// turned by its own tag, above); a conversion keeps the stored pixels, and the JPEG the tag.
TEST(DecodePng, TheWindowTurnsThePictureAsItsExifSays)
{
    test::TempFolder folder;
    const Rgba source = test::Gradient(19, 11);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const std::string path = folder / "picture.png";
        test::WritePng(path, source);
        test::AddPngExifOrientation(path, orientation);
        engine::PicturePtr picture;
        ASSERT_NO_THROW(picture = open(path)) << refusal(path);
        EXPECT_EQ(test::Difference(*picture, test::Oriented(source, orientation)), 0);
        engine::ConversionOptions conversion;
        conversion.largest_side = engine::kLargestJpegSide;
        const auto arrival = engine::FileReference(path).OpenAsArrivingPicture(conversion);
        arrival->WaitForEnd();
        EXPECT_EQ(arrival->Picture()->Width(), source.width) << "a conversion turned the pixels";
    }
}

TEST(Decode, KeepsTheEmbeddedColourProfile)
{
    test::TempFolder folder;
    const std::string profile = test::MinimalIccProfile();
    test::WritePngVariant(folder / "a.png", kSource, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .icc_profile = profile});
    test::WriteTiff(folder / "a.tiff", kSource, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW, .icc_profile = profile});
    for (const char* name : {"a.png", "a.tiff"}) {
        const auto picture = open(folder / name);
        EXPECT_EQ(std::string(picture->IccProfile().begin(), picture->IccProfile().end()), profile) << name;
    }
    EXPECT_TRUE(open((test::WritePng(folder / "b.png", kSource), folder / "b.png"))->IccProfile().empty());
}

TEST(Decode, OpensPanoramasWiderThanCairosSurfaceLimit)
{
    test::TempFolder folder;
    const Rgba expected = test::WritePngVariant(folder / "panorama.png", test::Gradient(40000, 3), {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    const auto picture = open(folder / "panorama.png");
    EXPECT_EQ(picture->Width(), 40000);
    EXPECT_EQ(test::Difference(*picture, expected), 0);
}

TEST(Decode, DecidesByContentNotByName)
{
    test::TempFolder folder;
    const Rgba expected = test::WritePngVariant(folder / "actually-png.bmp", kSource, {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 8});
    const auto picture = open(folder / "actually-png.bmp");
    EXPECT_LE(test::Difference(*picture, expected), 1);
}

TEST(Decode, RefusesWhatItCannotOpenWithAMessageThatSaysWhy)
{
    test::TempFolder folder;
    test::WritePng(folder / "whole.png", kSource);
    test::WriteFirstHalf(folder / "whole.png", folder / "cut.png");
    test::WriteBmp(folder / "whole.bmp", kSource, {.bits = 24});
    test::WriteFirstHalf(folder / "whole.bmp", folder / "cut.bmp");
    test::WriteTiff(folder / "whole.tiff", kSource, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW});
    test::WriteFirstHalf(folder / "whole.tiff", folder / "cut.tiff");
    test::WriteFile(folder / "empty.png", {});
    test::WriteFile(folder / "notes.png", {'h', 'e', 'l', 'l', 'o', '\n'});
    test::WriteFile(folder / "huge.png", test::PngDeclaring(100000, 100000));
    test::WriteFile(folder / "no-width.png", test::PngDeclaring(0, 10));
    std::filesystem::create_directory(folder / "folder.png");
    mkfifo((folder / "pipe.png").c_str(), 0600);

    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        {"cut.png", "damaged or cut short"},
        {"cut.bmp", "damaged or cut short"},
        {"cut.tiff", "damaged or cut short"},
        {"empty.png", "The file is empty"},
        {"notes.png", "not a BMP, PNG or TIFF picture"},
        {"huge.png", "100000 × 100000 pixels"},
        {"no-width.png", "damaged or cut short"},
        {"missing.png", "does not exist"},
        {"folder.png", "It is a folder"},
        {"pipe.png", "not a regular file"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const std::string message = refusal(folder / c.name);
        EXPECT_NE(message.find(std::string("Could not open “") + c.name + "”."), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name << " took too long to refuse";
    }
}

// Headers that declare big pictures with next to no data behind them are refused before the
// pixels are allocated, saying the size, however the data is arranged.
TEST(Decode, RefusesSizesTheFileCannotHoldFromTheHeader)
{
    test::TempFolder folder;
    test::WriteFile(folder / "big.png", test::PngDeclaring(20000, 20000));
    test::WriteFile(folder / "big.bmp", test::BmpDeclaring(20000, 20000, 0));
    test::WriteFile(folder / "big-rle.bmp", test::BmpDeclaring(20000, -20000, 1));
    test::WriteFile(folder / "shared-strips.tiff", test::TiffStripsSharingOneBlock(30000, 30000));
    // Sixty-eight bytes that declare a row of two billion pixels.
    test::WriteFile(folder / "long-row.png", test::PngDeclaring(2147483647, 1));
    {
        const auto started = std::chrono::steady_clock::now();
        const std::string message = refusal(folder / "long-row.png");
        EXPECT_NE(message.find("2147483647 × 1"), std::string::npos) << message;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    }
    for (const char* name : {"big.png", "big.bmp", "big-rle.bmp", "shared-strips.tiff"}) {
        const auto started = std::chrono::steady_clock::now();
        const std::string message = refusal(folder / name);
        const std::string size = std::string(name).find("tiff") != std::string::npos ? "30000 × 30000" : "20000 × 20000";
        EXPECT_NE(message.find("says the picture is " + size + " pixels"), std::string::npos) << name << ": " << message;
        EXPECT_NE(message.find("far too small"), std::string::npos) << name << ": " << message;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << name;
    }
    // Small pictures are never judged by their data: a tiny PNG of 2000 × 2000 is only cut short.
    test::WriteFile(folder / "small.png", test::PngDeclaring(2000, 2000));
    EXPECT_NE(refusal(folder / "small.png").find("damaged or cut short"), std::string::npos);
}

// Very well compressed pictures above a few megapixels open: smooth pictures, one-colour ones and
// blank scanned pages, in every compression, however small their files.
TEST(Decode, WellCompressedLargePicturesOpen)
{
    test::TempFolder folder;
    test::Rgba smooth{6000, 4000, std::vector<std::uint8_t>(6000u * 4000 * 4)};
    for (int y = 0; y < smooth.height; ++y)
        for (int x = 0; x < smooth.width; ++x) {
            std::uint8_t* p = smooth.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 255 / 5999), p[1] = static_cast<std::uint8_t>(y * 255 / 3999);
            p[2] = 100, p[3] = 255;
        }
    // One colour compresses as well as anything can; just above the size where files are judged.
    test::Rgba flat{2600, 1700, {}};
    for (int i = 0; i < flat.width * flat.height; ++i)
        flat.pixels.insert(flat.pixels.end(), {30, 140, 200, 255});
    // What each file holds: its top-left and bottom-right pixels, as pictures keep them.
    struct Expected {
        int width, height;
        std::uint32_t top_left, bottom_right;
    };
    const Expected smooth_pixels{6000, 4000, 0xFF000064, 0xFFFFFF64}, flat_pixels{2600, 1700, 0xFF1E8CC8, 0xFF1E8CC8};
    const Expected blank_page{4960, 7016, 0xFFFFFFFF, 0xFFFFFFFF}; // A4 at 600 dots an inch
    auto palette_pixels = [](const test::Rgba& written) {
        const std::uint8_t* p = written.at(0, 0);
        const std::uint32_t pixel = engine::PremultipliedPixel(p[0], p[1], p[2], p[3]);
        return Expected{written.width, written.height, pixel, pixel};
    };
    std::vector<std::pair<std::string, Expected>> cases;
    test::WritePng(folder / "smooth.png", smooth);
    cases.push_back({"smooth.png", smooth_pixels});
    test::WritePng(folder / "flat.png", flat);
    cases.push_back({"flat.png", flat_pixels});
    test::WriteTiff(folder / "smooth-lzw.tiff", smooth, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW});
    cases.push_back({"smooth-lzw.tiff", smooth_pixels});
    for (const auto& [name, compression] : {std::pair{"flat-lzw.tiff", COMPRESSION_LZW}, {"flat-deflate.tiff", COMPRESSION_ADOBE_DEFLATE}}) {
        test::WriteTiff(folder / name, flat, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = compression});
        cases.push_back({name, flat_pixels});
    }
    cases.push_back({"flat-rle8.bmp", palette_pixels(test::WriteBmp(folder / "flat-rle8.bmp", flat, {.bits = 8, .rle = true, .one_colour = true}))});
    cases.push_back({"flat-rle4.bmp", palette_pixels(test::WriteBmp(folder / "flat-rle4.bmp", flat, {.bits = 4, .rle = true, .one_colour = true}))});
    for (const auto& [name, compression] : {std::pair{"blank-g4.tiff", COMPRESSION_CCITTFAX4}, {"blank-lzw.tiff", COMPRESSION_LZW}}) {
        test::WriteBlankTiffPage(folder / name, blank_page.width, blank_page.height, compression);
        cases.push_back({name, blank_page});
    }
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name + ", " + std::to_string(fs::file_size(folder / name)) + " bytes");
        try {
            const auto picture = open(folder / name);
            ASSERT_EQ(picture->Width(), expected.width);
            ASSERT_EQ(picture->Height(), expected.height);
            EXPECT_EQ(picture->Row(0)[0], expected.top_left);
            EXPECT_EQ(picture->Row(expected.height - 1)[expected.width - 1], expected.bottom_right);
        } catch (const engine::Error& e) {
            ADD_FAILURE() << e.what() << " " << e.Detail();
        }
    }
}

// BMP files as other programs write them: OS/2 headers, pixels that start after a gap, a needless
// colour table before direct colours, an embedded profile; every pixel read where the header
// says. Kinds this program does not read are named as such, and cut files are refused.
TEST(DecodeBmp, HonoursEveryHeaderLayout)
{
    test::TempFolder folder;
    const test::Rgba source = test::Gradient(37, 21);
    const std::string profile = test::MinimalIccProfile();
    const test::Named<test::BmpVariant> kinds[] = {
        {"OS/2 1 bit", {.bits = 1, .os2 = true}, 0},
        {"OS/2 8 bits", {.bits = 8, .os2 = true}, 0},
        {"OS/2 24 bits", {.bits = 24, .os2 = true}, 0},
        {"8 bits after a gap", {.bits = 8, .gap = 100}, 0},
        {"4 bits RLE after a gap", {.bits = 4, .rle = true, .gap = 6}, 0},
        {"24 bits after a gap", {.bits = 24, .gap = 3}, 0},
        {"16 bits 5-6-5 with a colour table", {.bits = 16, .bitfields = true, .needless_table = true}, 0},
        {"24 bits with a profile", {.bits = 24, .icc_profile = profile}, 0},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const test::Rgba expected = test::WriteBmp(folder / "kind.bmp", source, kind.variant);
        try {
            const auto picture = open(folder / "kind.bmp");
            EXPECT_EQ(test::Difference(*picture, expected), 0);
            EXPECT_EQ(std::string(picture->IccProfile().begin(), picture->IccProfile().end()), kind.variant.icc_profile);
        } catch (const engine::Error& e) {
            ADD_FAILURE() << e.what() << " " << e.Detail();
        }
        test::WriteFirstHalf(folder / "kind.bmp", folder / "cut.bmp");
        EXPECT_NE(refusal(folder / "cut.bmp").find("damaged or cut short"), std::string::npos);
    }
    // An OS/2 file of forty bytes: a header and nothing behind it.
    test::WriteBmp(folder / "os2.bmp", test::Gradient(64, 48), {.bits = 8, .os2 = true});
    const auto os2 = test::ReadFile(folder / "os2.bmp");
    test::WriteFile(folder / "forty.bmp", {os2.begin(), os2.begin() + 40});
    EXPECT_NE(refusal(folder / "forty.bmp").find("damaged or cut short"), std::string::npos);

    // Kinds that are not read: the bits a pixel (offset 28) or the compression (offset 30) changed.
    test::WriteBmp(folder / "plain.bmp", source, {.bits = 24});
    const auto plain = test::ReadFile(folder / "plain.bmp");
    const struct {
        std::size_t at;
        std::uint8_t value;
        const char* says;
    } kinds_not_read[] = {
        {28, 2, "(2 bits a pixel)"},
        {28, 64, "(64 bits a pixel)"},
        {30, 4, "(a JPEG picture inside it)"},
        {30, 5, "(a PNG picture inside it)"},
        {30, 11, "(compression 11 with 24 bits a pixel)"},
    };
    for (const auto& kind : kinds_not_read) {
        auto bytes = plain;
        bytes[kind.at] = kind.value;
        test::WriteFile(folder / "other.bmp", bytes);
        EXPECT_EQ(refusal(folder / "other.bmp"),
                  std::string("Could not open “other.bmp”. The BMP picture is of a kind this program cannot read ") + kind.says + ".");
    }
}

// A run-length coded BMP cut short is refused, wherever it is cut; one whose rows are all there
// opens, with or without the end-of-bitmap code. Codes that have lost step are damage: the
// pixels they would leave out are not taken for transparent ones.
TEST(Decode, RunLengthBmpIsJudgedByItsRows)
{
    {
        test::TempFolder damaged;
        // 4 × 3 pictures of two colours: (compression, codes, whether they hold together).
        const struct {
            const char* name;
            int compression;
            std::vector<std::uint8_t> codes;
            const char* refused; // by which check, or nothing when they hold together
        } cases[] = {
            {"three whole rows", 1, {4, 1, 0, 0, 4, 0, 0, 0, 4, 1, 0, 1}, nullptr},
            {"rows given by runs and pixels as they are", 1, {0, 4, 0, 1, 0, 1, 0, 0, 4, 0, 0, 0, 4, 1}, nullptr},
            {"a move over pixels left transparent", 1, {0, 2, 3, 1, 1, 1, 0, 0, 4, 1, 0, 1}, nullptr},
            {"the end of the bitmap on the last row", 1, {4, 1, 0, 0, 4, 0, 0, 0, 2, 1, 0, 1}, nullptr},
            {"an odd RLE4 width padded by a run's second nibble", 2, {0, 0, 0, 0, 0, 0}, nullptr},
            {"a run past the row's end", 1, {6, 1, 0, 0, 4, 0, 0, 0, 4, 1, 0, 1}, "BMP: a run goes past the row's end"},
            {"pixels as they are past the row's end", 1, {0, 6, 1, 1, 1, 1, 1, 1, 0, 0, 4, 0, 0, 0, 4, 1},
             "BMP: pixels given as they are go past the row's end"},
            {"the end of the bitmap in the first row", 1, {4, 1, 0, 1}, "BMP: the end of the picture comes before its last row"},
            {"the codes ending in the first row", 1, {4, 1}, "BMP: the codes end before the last row"},
            {"a move past the row's end", 1, {0, 2, 5, 0, 4, 1, 0, 0, 4, 1, 0, 1}, "BMP: a move goes beyond the picture"},
            {"a move past the picture's last row", 1, {4, 1, 0, 2, 0, 3}, "BMP: a move goes beyond the picture"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::uint8_t> codes = c.codes;
            const int width = c.compression == 2 ? 3 : 4;
            if (c.compression == 2) // three rows of a run of 4 nibbles each, for a width of 3
                codes = {4, 0x11, 0, 0, 4, 0x11, 0, 0, 4, 0x11, 0, 1};
            test::WriteFile(damaged / "runs.bmp", test::BmpWithData(width, 3, c.compression, codes));
            if (!c.refused) {
                try {
                    EXPECT_EQ(open(damaged / "runs.bmp")->Width(), width);
                } catch (const engine::Error& e) {
                    ADD_FAILURE() << e.what() << " " << e.Detail();
                }
            } else {
                EXPECT_EQ(refusal(damaged / "runs.bmp"), "Could not open “runs.bmp”. The picture is damaged or cut short.");
                EXPECT_EQ(reason(damaged / "runs.bmp"), c.refused);
            }
        }
    }

    test::TempFolder folder;
    const test::Rgba source = test::Gradient(64, 48);
    for (const int bits : {4, 8}) {
        for (const bool end_code : {true, false}) {
            const std::string name = "rle" + std::to_string(bits) + (end_code ? "" : "-no-end") + ".bmp";
            SCOPED_TRACE(name);
            const test::Rgba expected = test::WriteBmp(folder / name, source, {.bits = bits, .rle = true, .end_code = end_code});
            EXPECT_EQ(test::Difference(*open(folder / name), expected), 0);
            const auto whole = test::ReadFile(folder / name);
            for (const int percent : {40, 50, 90}) {
                SCOPED_TRACE(percent);
                test::WriteFile(folder / "cut.bmp", {whole.begin(), whole.begin() + static_cast<long>(whole.size() * percent / 100)});
                EXPECT_NE(refusal(folder / "cut.bmp").find("damaged or cut short"), std::string::npos);
            }
        }
    }
}

// `name`, a zero byte, compression method 0, and `content` compressed with zlib.
std::vector<std::uint8_t> compressed_with_name(const std::string& name, const std::vector<std::uint8_t>& content)
{
    std::vector<std::uint8_t> data(name.begin(), name.end());
    data.insert(data.end(), {0, 0});
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    std::vector<std::uint8_t> packed(size);
    compress2(packed.data(), &size, content.data(), static_cast<uLong>(content.size()), 9);
    data.insert(data.end(), packed.begin(), packed.begin() + static_cast<long>(size));
    return data;
}

// Chunks that the picture does not need cost nothing however many there are and however far
// they inflate: 150 text chunks of 7 MB each, and 40 colour profiles of which the first counts.
TEST(Decode, TextAndProfileChunksCannotBloatTheOpen)
{
    test::TempFolder folder;
    const test::Rgba source = test::Gradient(64, 48);
    test::WritePngVariant(folder / "plain.png", source, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    const auto plain = test::ReadFile(folder / "plain.png");
    const std::size_t after_header = 8 + 25; // signature and IHDR
    const auto text = test::PngChunk("zTXt", compressed_with_name("Comment", std::vector<std::uint8_t>(7u << 20, 'x')));
    std::vector<std::uint8_t> texts(plain.begin(), plain.begin() + after_header);
    for (int i = 0; i < 150; ++i)
        texts.insert(texts.end(), text.begin(), text.end());
    texts.insert(texts.end(), plain.begin() + after_header, plain.end());
    test::WriteFile(folder / "texts.png", texts);

    const std::string first = test::MinimalIccProfile();
    std::vector<std::uint8_t> profiles(plain.begin(), plain.begin() + after_header);
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> profile(first.begin(), first.end());
        if (i > 0)
            profile.resize(1u << 20, static_cast<std::uint8_t>(i)); // later ones large, and different
        const auto chunk = test::PngChunk("iCCP", compressed_with_name("p" + std::to_string(i), profile));
        profiles.insert(profiles.end(), chunk.begin(), chunk.end());
    }
    profiles.insert(profiles.end(), plain.begin() + after_header, plain.end());
    test::WriteFile(folder / "profiles.png", profiles);

    for (const char* name : {"texts.png", "profiles.png"}) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        const auto picture = open(folder / name);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(test::Difference(*picture, source), 0);
        if (std::string(name) == "profiles.png") {
            EXPECT_EQ(std::string(picture->IccProfile().begin(), picture->IccProfile().end()), first);
        }
    }
}

// A damaged chunk that changes how the picture looks refuses it, in the program's own reader and
// in libpng's (an RGB picture's transparent colour is libpng's): its transparency, its colour
// profile or space, its EXIF (which may turn it). Any other damaged ancillary chunk is passed over.
TEST(Decode, DamagedPngChunkThatChangesTheLookRefusesThePicture)
{
    test::TempFolder folder;
    const test::Rgba source = test::Gradient(16, 8);
    test::WritePngVariant(folder / "rgb.png", source, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    test::WritePngVariant(folder / "palette.png", source, {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8, .palette_alpha = true});
    test::WritePngVariant(folder / "profile.png", source, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .icc_profile = test::MinimalIccProfile()});
    const std::vector<std::uint8_t> exif{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* file;
        const char* chunk; // added after the header where the file has none
        std::vector<std::uint8_t> data;
        bool refused;
    } cases[] = {
        {"palette.png", "tRNS", {}, true},
        {"rgb.png", "tRNS", {0, 0, 0, 0, 0, 0}, true},
        {"profile.png", "iCCP", {}, true},
        {"rgb.png", "sRGB", {0}, true},
        {"rgb.png", "eXIf", exif, true},
        {"rgb.png", "tEXt", {'T', 'i', 't', 'l', 'e', 0, 'h', 'i'}, false},
        {"rgb.png", "tIME", {0x07, 0xE0, 1, 1, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.chunk);
        auto bytes = test::ReadFile(folder / c.file);
        const std::size_t after_header = 8 + 25;
        if (!c.data.empty()) {
            const auto chunk = test::PngChunk(c.chunk, c.data);
            bytes.insert(bytes.begin() + after_header, chunk.begin(), chunk.end());
        }
        const auto at = std::search(bytes.begin(), bytes.end(), c.chunk, c.chunk + 4);
        ASSERT_NE(at, bytes.end());
        const std::uint32_t length = engine::BigEndian32(&*(at - 4));
        *(at + 4 + length + 3) ^= 0x5A; // the last byte of its checksum
        test::WriteFile(folder / "damaged.png", bytes);
        if (c.refused) {
            EXPECT_EQ(refusal(folder / "damaged.png"), "Could not open “damaged.png”. The picture is damaged or cut short.");
            EXPECT_EQ(reason(folder / "damaged.png"), "PNG: libpng: " + std::string(c.chunk) + ": CRC error");
        } else {
            try {
                EXPECT_EQ(test::Difference(*open(folder / "damaged.png"), source), 0);
            } catch (const engine::Error& e) {
                ADD_FAILURE() << e.what() << " " << e.Detail();
            }
        }
    }
}

// korvantile-convert's reader takes each row in order and is then done with it: large pictures
// of the common kinds arrive through a window of rows, each written only once the row it replaces
// has been taken. A reader slow to start finds the decoder waiting, never more than the window
// ahead, and the rows it takes are the picture's.
TEST(Decode, RowsTakenInOrderArriveThroughAWindowThatNeverRunsAhead)
{
    test::TempFolder folder;
    const Rgba source = test::Gradient(1100, 1000, true);
    test::WriteBmp(folder / "bottom-up.bmp", source, {.bits = 24});
    test::WritePngVariant(folder / "rgb.png", source, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    test::WritePngVariant(folder / "rgba.png", source, {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 8});
    test::WriteTiff(folder / "plain.tiff", source, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_NONE});
    test::WriteTiff(folder / "lzw.tiff", source, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .alpha = true, .compression = COMPRESSION_LZW});
    // Kinds libpng reads, row by row into the window as well.
    test::WritePngVariant(folder / "grey-alpha.png", source, {.color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .bit_depth = 8});
    test::WritePngVariant(folder / "palette.png", source, {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8, .palette_alpha = true});
    test::WritePngVariant(folder / "rgb16.png", source, {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 16});
    // And TIFFs in strips of grey, of grey and alpha, and of a palette.
    test::WriteTiff(folder / "grey.tiff", source, {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 8, .compression = COMPRESSION_LZW});
    test::WriteTiff(folder / "grey-alpha.tiff", source, {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 8, .alpha = true, .compression = COMPRESSION_NONE});
    test::WriteTiff(folder / "palette.tiff", source, {.photometric = PHOTOMETRIC_PALETTE, .bits = 8, .compression = COMPRESSION_LZW});
    test::WriteTiff(folder / "rgba16.tiff", source, {.photometric = PHOTOMETRIC_RGB, .bits = 16, .alpha = true, .compression = COMPRESSION_ADOBE_DEFLATE});
    test::WriteTiff(folder / "grey16.tiff", source, {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 16, .compression = COMPRESSION_NONE});
    for (const char* name : {"bottom-up.bmp", "rgb.png", "rgba.png", "plain.tiff", "lzw.tiff", "grey-alpha.png", "palette.png", "rgb16.png",
                             "grey.tiff", "grey-alpha.tiff", "palette.tiff", "rgba16.tiff", "grey16.tiff"}) {
        SCOPED_TRACE(name);
        const auto arrival = engine::FileReference(folder / name).OpenAsArrivingPicture();
        const engine::PicturePtr arriving = arrival->Picture();
        ASSERT_LT(arriving->RowsHeld(), arriving->Height());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::int64_t lead = 0;
        const auto copy = test::TakeRowsInOrder(*arrival, &lead);
        EXPECT_LE(lead, arriving->RowsHeld()) << "rows final beyond the window";
        const auto whole = open(folder / name);
        EXPECT_EQ(std::memcmp(copy->Data(), whole->Data(), copy->Stride() * static_cast<std::size_t>(copy->Height())), 0);
    }
}

namespace {

// Hands everything on to the arrival that the decode writes into, and cancels it as its reader
// would, as soon as the picture is there: a small picture cannot be done before then.
class CancelledOnStart final : public engine::ForwardingSink {
public:
    explicit CancelledOnStart(engine::RowSink& arrival) : ForwardingSink(arrival), m_arrival(static_cast<engine::PictureArrival&>(arrival)) {}

    void Started(engine::PicturePtr picture) override
    {
        m_to.Started(std::move(picture));
        m_arrival.Cancel();
    }

private:
    engine::PictureArrival& m_arrival;
};

} // namespace

// A reader that cancels stops the decoder at its next rows, not at the end: the decode ends
// without an error and without having handed over the picture's last rows, for every decoder
// that hands rows over as it goes, through a window of rows or into a whole picture.
TEST(Decode, CancelledDecodeStopsAtItsNextRows)
{
    test::TempFolder folder;
    const Rgba source = test::Gradient(1100, 2000, true);
    test::WriteBmp(folder / "bottom-up.bmp", source, {.bits = 24});
    test::WritePngVariant(folder / "rgb.png", source, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    test::WriteTiff(folder / "plain.tiff", source, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_NONE});
    test::WriteTiff(folder / "lzw.tiff", source, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .alpha = true, .compression = COMPRESSION_LZW});
    test::WritePngVariant(folder / "grey.png", source, {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8}); // libpng's
    for (const auto rows : {engine::PictureArrival::Rows::kTakenInOrder, engine::PictureArrival::Rows::kKeptEvery})
        for (const char* name : {"bottom-up.bmp", "rgb.png", "plain.tiff", "lzw.tiff", "grey.png"}) {
            SCOPED_TRACE(std::string(name) + (rows == engine::PictureArrival::Rows::kKeptEvery ? ", whole" : ", in a window"));
            const std::string path = folder / name;
            std::atomic<bool> went_to_the_end{false};
            // Cancelled as soon as the picture is there, on the decoder's own thread (a bottom-up
            // BMP read in file order has no row final from the top until its end).
            engine::PictureArrival arrival([&](engine::RowSink& to) {
                CancelledOnStart cancelled(to);
                auto picture = engine::DecodePictureFile(path, cancelled);
                went_to_the_end = true;
                return picture;
            }, rows);
            EXPECT_NO_THROW(arrival.WaitForEnd());
            EXPECT_FALSE(went_to_the_end) << "the decoder went on to the end";
        }
}

// A reader that waits in an event loop of its own (the window) is told when the decode has
// ended: once, on the decoder's thread, after the end can be seen; at once when it has ended
// already.
TEST(Decode, AnArrivalSaysWhenItHasEnded)
{
    std::atomic<bool> go{false};
    engine::PictureArrival arrival([&](engine::RowSink&) -> engine::PicturePtr {
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::make_shared<engine::Picture>(2, 2);
    }, engine::PictureArrival::Rows::kKeptEvery);
    std::atomic<int> told{0};
    std::atomic<bool> ended_when_told{false};
    arrival.WhenEnded([&] {
        ended_when_told = arrival.Ended();
        ++told;
    });
    EXPECT_FALSE(arrival.Ended());
    EXPECT_EQ(told, 0);
    go = true;
    arrival.WaitForEnd();
    while (told == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ended_when_told);
    int at_once = 0;
    arrival.WhenEnded([&] { ++at_once; });
    EXPECT_EQ(at_once, 1);
    EXPECT_EQ(told, 1);
}

// Saving a picture that is whole already can be cancelled between rows too (the window closing
// during a save): nothing is written, and a file at the path stays as it was.
TEST(Decode, CancelledSaveOfAWholePictureWritesNothing)
{
    test::TempFolder folder;
    const auto picture = std::make_shared<engine::Picture>(3000, 3000);
    std::mt19937 random(7);
    for (std::int64_t y = 0; y < picture->Height(); ++y)
        for (std::int64_t x = 0; x < picture->Width(); ++x)
            picture->Row(y)[x] = 0xFF000000u | (random() & 0xFFFFFF);
    const std::string path = folder / "old.jpg";
    test::WriteFile(path, {1, 2, 3});
    engine::WholePictureSource rows(*picture);
    std::thread cancel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rows.Cancel();
    });
    EXPECT_THROW(engine::SavePictureRows(*picture, rows, engine::FileReference(path), engine::Picture::kFormatJPEG, 100), engine::Error);
    cancel.join();
    EXPECT_EQ(test::ReadFile(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(test::FilesIn(folder / "."), std::vector<std::string>{"old.jpg"});
    // Not cancelled, the same picture is saved as Picture.Save saves it.
    engine::WholePictureSource again(*picture);
    engine::SavePictureRows(*picture, again, engine::FileReference(path), engine::Picture::kFormatJPEG, 50);
    picture->Save(engine::FileReference(folder / "direct.jpg"), engine::Picture::kFormatJPEG, 50);
    EXPECT_EQ(test::ReadFile(path), test::ReadFile(folder / "direct.jpg"));
}

// A damaged file either opens or is refused with a message: it never crashes or hangs the
// program. Every variant is cut at each tenth of its length and has bytes flipped at random.
TEST(Decode, DamagedFilesOpenOrAreRefusedNeverWorse)
{
    test::TempFolder folder;
    std::mt19937 random(20261213);
    for (const std::string& path : test::WriteEveryVariant(folder / ".")) {
        const auto whole = test::ReadFile(path);
        std::vector<std::vector<std::uint8_t>> damaged;
        for (int tenth = 1; tenth < 10; ++tenth)
            damaged.emplace_back(whole.begin(), whole.begin() + static_cast<long>(whole.size() * tenth / 10));
        for (int round = 0; round < 20; ++round) {
            auto flipped = whole;
            for (int flip = 0; flip < 1 + round % 4; ++flip)
                flipped[random() % flipped.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
            damaged.push_back(std::move(flipped));
        }
        for (const auto& bytes : damaged) {
            const std::string copy = folder / "damaged";
            test::WriteFile(copy, bytes);
            const auto started = std::chrono::steady_clock::now();
            try {
                const auto picture = open(copy);
                EXPECT_GT(picture->Width() * picture->Height(), 0);
            } catch (const engine::Error& e) {
                EXPECT_STREQ(e.what(), "Could not open “damaged”.");
                EXPECT_FALSE(e.Detail().empty());
            }
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
        }
    }
}

// Every input the fuzzer ever found a fault with goes through the whole engine path again.
TEST(Decode, PastFuzzingFindingsAreHandled)
{
    test::TempFolder folder;
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KORVANTILE_FUZZ_REGRESSIONS)) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_NO_THROW(test::TakeThroughEngine(entry.path()));
        EXPECT_NO_THROW(test::TakeThroughConverter(entry.path(), folder / "out.jpg"));
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

} // namespace
