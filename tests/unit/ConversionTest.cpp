// SPDX-License-Identifier: GPL-3.0-or-later
// What korvantile-convert's options ask of the engine: a picture shrunk to fit a box while it
// arrives, and each page of a TIFF file of several.

#include "engine/core/Error.h"
#include "engine/core/PictureArrival.h"
#include "engine/core/Shrink.h"
#include "engine/front/FileReference.h"
#include "engine/front/Saving.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Jpeg.h"
#include "tests/support/Pictures.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace {

TEST(Shrink, FittedSizeKeepsTheAspectAndNeverEnlarges)
{
    struct Case {
        engine::PictureSize picture, box, fitted;
    };
    const Case cases[] = {
        {{6000, 4000}, {1920, 1080}, {1620, 1080}}, // landscape, the height fills the box
        {{4000, 6000}, {1920, 1080}, {720, 1080}},  // portrait
        {{6000, 1000}, {1920, 1080}, {1920, 320}},  // wide, the width fills it
        {{100, 50}, {1920, 1080}, {100, 50}},       // smaller than the box: as it is
        {{1920, 1080}, {1920, 1080}, {1920, 1080}}, // the box's own size
        {{65000, 10}, {100, 100}, {100, 1}},        // a side that would round to nothing keeps a pixel
        {{3, 1000}, {10, 10}, {1, 10}},
        {{1001, 1000}, {100, 100}, {100, 100}},     // 99.9 rounds to 100
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::FittedSize(c.picture.width, c.picture.height, c.box), c.fitted)
            << c.picture.width << " × " << c.picture.height << " in " << c.box.width << " × " << c.box.height;
}

// Premultiplied pixels of random colour and alpha, some fully transparent.
engine::PicturePtr random_picture(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    auto picture = std::make_shared<engine::Picture>(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t a = random() % 4 == 0 ? 0 : random() % 256;
            picture->Row(y)[x] = engine::PremultipliedPixel(random() % 256, random() % 256, random() % 256, a);
        }
    return picture;
}

// The area average by its definition: each pixel of the smaller picture weighs every pixel of
// the larger by the area the two share.
std::uint32_t area_average(const engine::Picture& from, engine::PictureSize to, int ox, int oy)
{
    const double sx = static_cast<double>(from.Width()) / static_cast<double>(to.width);
    const double sy = static_cast<double>(from.Height()) / static_cast<double>(to.height);
    double sums[4] = {}, total = 0;
    for (std::int64_t y = 0; y < from.Height(); ++y) {
        const double h = std::min<double>(static_cast<double>(y) + 1, (oy + 1) * sy) - std::max<double>(static_cast<double>(y), oy * sy);
        if (h <= 0)
            continue;
        for (std::int64_t x = 0; x < from.Width(); ++x) {
            const double w = std::min<double>(static_cast<double>(x) + 1, (ox + 1) * sx) - std::max<double>(static_cast<double>(x), ox * sx);
            if (w <= 0)
                continue;
            for (int c = 0; c < 4; ++c)
                sums[c] += w * h * static_cast<double>(from.Row(y)[x] >> (8 * c) & 0xFF);
            total += w * h;
        }
    }
    std::uint32_t pixel = 0;
    for (int c = 0; c < 4; ++c)
        pixel |= static_cast<std::uint32_t>(std::lround(sums[c] / total)) << (8 * c);
    return pixel;
}

std::vector<std::uint32_t> shrink_rows(const engine::Picture& from, engine::PictureSize to)
{
    engine::RowShrinker shrinker(from.Width(), from.Height(), to);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(to.width * to.height));
    std::int64_t made = 0;
    for (std::int64_t y = 0; y < from.Height(); ++y)
        if (shrinker.Take(from.Row(y), out.data() + made * to.width))
            ++made;
    EXPECT_EQ(made, to.height) << "rows made";
    return out;
}

TEST(Shrink, EveryPixelIsTheAverageOfTheAreaItCovers)
{
    struct Case {
        engine::PictureSize from, to;
    };
    // Whole and fractional ratios, one side only, a line, and down to one pixel.
    const Case cases[] = {{{64, 48}, {16, 12}}, {{37, 23}, {10, 7}}, {{101, 99}, {100, 98}}, {{50, 40}, {50, 13}},
                          {{50, 40}, {7, 40}},  {{300, 1}, {11, 1}}, {{1, 200}, {1, 9}},    {{29, 31}, {1, 1}}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        const auto from = random_picture(static_cast<int>(c.from.width), static_cast<int>(c.from.height), seed++);
        const auto out = shrink_rows(*from, c.to);
        int worst = 0;
        for (int y = 0; y < c.to.height; ++y)
            for (int x = 0; x < c.to.width; ++x) {
                const std::uint32_t ours = out[static_cast<std::size_t>(y * c.to.width + x)], expected = area_average(*from, c.to, x, y);
                for (int ch = 0; ch < 4; ++ch)
                    worst = std::max(worst, std::abs(static_cast<int>(ours >> (8 * ch) & 0xFF) - static_cast<int>(expected >> (8 * ch) & 0xFF)));
                EXPECT_LE(ours >> 16 & 0xFF, ours >> 24) << "red above alpha";
                EXPECT_LE(ours & 0xFF, ours >> 24) << "blue above alpha";
            }
        EXPECT_LE(worst, 1) << c.from.width << " × " << c.from.height << " to " << c.to.width << " × " << c.to.height;
    }
}

TEST(Shrink, TransparentPixelsLendNoColour)
{
    // Opaque red beside transparent pixels whose colour, before premultiplying, was green: half
    // covered, half-transparent red.
    auto from = std::make_shared<engine::Picture>(4, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            from->Row(y)[x] = x < 2 ? 0xFFFF0000u : engine::PremultipliedPixel(0, 255, 0, 0);
    EXPECT_EQ(shrink_rows(*from, {1, 1})[0], 0x80800000u);
}

// A picture written as PNG and opened for conversion, shrunk to fit `box`: its rows as the
// encoder would take them.
engine::PicturePtr convert_shrunk(const std::string& path, engine::PictureSize box, int page = 0)
{
    engine::ConversionOptions conversion;
    conversion.largest_side = engine::kLargestJpegSide;
    conversion.fit = box;
    conversion.page = page;
    const auto arrival = engine::FileReference(path).OpenAsArrivingPicture(conversion);
    return test::TakeRowsInOrder(*arrival);
}

TEST(Shrink, ArrivingPictureIsShrunkAsItsRowsCome)
{
    test::TempFolder folder;
    // Tall enough that the larger picture arrives through a window of rows; and of every way a
    // decoder hands its rows on: through a window from the top, the last pass of an interlaced
    // picture, a bottom-up BMP read from its end, RLE codes decoded first, and a picture that is
    // made whole and turned before its rows are handed on.
    const auto rgba = test::Gradient(1000, 1100, true);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"png", [&](const std::string& path) { test::WritePng(path, rgba, true); }},
        {"interlaced.png", [&](const std::string& path) { test::WritePngVariant(path, rgba, {.interlaced = true}); }},
        {"bottom-up.bmp", [&](const std::string& path) { test::WriteBmp(path, rgba, {.bits = 24}); }},
        {"rle.bmp", [&](const std::string& path) { test::WriteBmp(path, rgba, {.bits = 8, .rle = true}); }},
        {"turned.tiff", [&](const std::string& path) { test::WriteTiff(path, rgba, {.compression = COMPRESSION_LZW, .orientation = 6}); }},
        {"cmyk.tiff", [&](const std::string& path) { test::WriteTiff(path, rgba, {.photometric = PHOTOMETRIC_SEPARATED}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        c.write(path);
        const auto whole = engine::FileReference(path).OpenAsPicture();
        const engine::PictureSize size = engine::FittedSize(whole->Width(), whole->Height(), {300, 400});
        const auto expected = shrink_rows(*whole, size);
        const auto shrunk = convert_shrunk(path, {300, 400});
        ASSERT_EQ(shrunk->Width(), size.width);
        ASSERT_EQ(shrunk->Height(), size.height);
        for (std::int64_t y = 0; y < size.height; ++y)
            ASSERT_TRUE(std::equal(shrunk->Row(y), shrunk->Row(y) + size.width, expected.begin() + y * size.width)) << "row " << y;
    }

    // One that fits already is converted as it is.
    EXPECT_EQ(convert_shrunk(folder / "png", {2000, 2000})->Width(), 1000);
}

// A grey picture shrunk while it arrives is grey throughout as its decoder said, and saved as a
// one-channel JPEG.
TEST(Shrink, GreyPictureStaysGreyThroughout)
{
    test::TempFolder folder;
    test::WritePngVariant(folder / "grey.png", test::Gradient(1000, 1100), {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8});
    engine::ConversionOptions conversion;
    conversion.fit = {300, 400};
    const auto arrival = engine::FileReference(folder / "grey.png").OpenAsArrivingPicture(conversion);
    engine::SaveArrivingPicture(*arrival, engine::FileReference(folder / "small.jpg"), engine::Picture::kFormatJPEG, 80);
    EXPECT_TRUE(arrival->Picture()->GreyThroughout());
    const auto jpeg = test::ReadJpeg(folder / "small.jpg");
    EXPECT_EQ(jpeg.width, 300);
    EXPECT_EQ(jpeg.components, 1);
}

TEST(Shrink, DamagedFileFailsWithItsOwnError)
{
    test::TempFolder folder;
    test::WritePng(folder / "big.png", test::Gradient(800, 600));
    test::WriteFirstHalf(folder / "big.png", folder / "cut.png");
    try {
        convert_shrunk(folder / "cut.png", {100, 100});
        FAIL() << "a file cut short was shrunk";
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), "Could not open “cut.png”.");
        EXPECT_EQ(e.Detail(), "The picture is damaged or cut short.");
    }
}

TEST(Shrink, CancellingTheShrunkPictureStopsItsDecode)
{
    test::TempFolder folder;
    test::WritePng(folder / "big.png", test::Gradient(1000, 2000));
    // To 900 × 1800: more rows than the smaller picture's window holds, so that, its rows not
    // taken, it cannot end before it is cancelled.
    engine::ConversionOptions conversion;
    conversion.fit = {900, 1800};
    auto arrival = engine::FileReference(folder / "big.png").OpenAsArrivingPicture(conversion);
    ASSERT_GT(arrival->WaitForRows(1), 0);
    ASSERT_LT(arrival->Picture()->RowsHeld(), 1800);
    arrival->Cancel();
    // Ends, the decode behind it too, without an error of its own and without the rest.
    EXPECT_NO_THROW(arrival->WaitForEnd());
    EXPECT_EQ(arrival->WaitForRows(1800), 0);
    arrival.reset();
}

// Between rows: every row of the larger picture comes at once (as from a decoder that makes the
// picture whole before handing it on), and a cancel still stops the shrinking at its next row,
// long before the million rows that make the smaller picture's one row.
TEST(Shrink, ACancelStopsTheShrinkingBetweenRowsThatHaveAllArrived)
{
    constexpr std::int64_t kRows = 1'000'000;
    auto whole = std::make_shared<engine::Picture>(4, kRows);
    engine::PictureArrival smaller([&](engine::RowSink& to) {
        engine::Shrinking shrinking(to, {1, 1});
        shrinking.Started(whole);
        shrinking.RowsFinal(kRows);
        return shrinking.Result(whole);
    }, engine::PictureArrival::Rows::kTakenInOrder);
    ASSERT_TRUE(smaller.Picture());
    smaller.Cancel();
    EXPECT_NO_THROW(smaller.WaitForEnd());
    EXPECT_EQ(smaller.WaitForRows(1), 0) << "the shrinking went on to its end";
}

// Each page, in either byte order and in a BigTIFF, read straight from its own directory (the
// large one by two readers); a file changed since its pages were counted is counted again.
TEST(Pages, EachPageOfATiffOpensWithItsOwnSizeKindAndMetadata)
{
    test::TempFolder folder;
    const std::string path = folder / "scan.tiff";
    for (const char* mode : {"w", "wb", "w8", "wb8"}) {
        SCOPED_TRACE(std::string("written as libtiff's “") + mode + "”");
        test::WriteTiffPages(path,
                             {{"rgb", 40, 30}, {"thumbnail", 8, 6}, {"grey", 20, 50}, {"rgb", 1500, 1200}, {"palette", 33, 7}, {"mask", 33, 7}},
                             mode);
        const engine::FileReference file(path);
        ASSERT_EQ(file.Pages(), 4) << "neither the thumbnail nor the mask is a page";
        struct Expected {
            std::int64_t width, height;
            std::uint32_t first_pixel, last_pixel;
            std::string description;
        };
        // Page n's samples are 40 n + y: its rows' grey, or a palette's inverse of it.
        const Expected expected[] = {{40, 30, 0xFF282828u, 0xFF454545u, "page 1"},
                                     {20, 50, 0xFF787878u, 0xFFA9A9A9u, "page 3"},
                                     {1500, 1200, 0xFFA0A0A0u, 0xFF4F4F4Fu, "page 4"},
                                     {33, 7, 0xFF373737u, 0xFF313131u, "page 5"}};
        for (int page = 0; page < 4; ++page) {
            SCOPED_TRACE("page " + std::to_string(page + 1));
            engine::ConversionOptions conversion;
            conversion.page = page;
            const auto arrival = file.OpenAsArrivingPicture(conversion);
            const auto picture = test::TakeRowsInOrder(*arrival);
            EXPECT_EQ(picture->Width(), expected[page].width);
            EXPECT_EQ(picture->Height(), expected[page].height);
            EXPECT_EQ(picture->Row(0)[0], expected[page].first_pixel);
            EXPECT_EQ(picture->Row(picture->Height() - 1)[picture->Width() - 1], expected[page].last_pixel);
            const auto& metadata = arrival->Picture()->Metadata();
            if (std::string_view(mode).ends_with('8'))
                continue; // a BigTIFF's metadata is not read
            ASSERT_TRUE(metadata);
            const auto& exif = metadata->exif;
            if (metadata->unavailable.empty()) {
                EXPECT_NE(std::search(exif.begin(), exif.end(), expected[page].description.begin(), expected[page].description.end()),
                          exif.end())
                    << "the page's own description";
            }
        }
    }

    engine::ConversionOptions beyond;
    beyond.page = 4;
    try {
        test::TakeRowsInOrder(*engine::FileReference(path).OpenAsArrivingPicture(beyond));
        FAIL() << "a fifth page opened";
    } catch (const engine::Error& e) {
        EXPECT_EQ(e.Detail(), "It has no page 5: it has 4 pages.");
    }
    test::WriteTiffPages(path, {{"grey", 20, 50}, {"rgb", 40, 30}});
    EXPECT_EQ(engine::FileReference(path).Pages(), 2) << "counted again once changed";
    beyond.page = 1;
    EXPECT_EQ(test::TakeRowsInOrder(*engine::FileReference(path).OpenAsArrivingPicture(beyond))->Width(), 40);
}

TEST(Pages, OtherFilesHaveOnePage)
{
    test::TempFolder folder;
    test::WritePng(folder / "a.png", test::Gradient(10, 10));
    test::WriteTiffPages(folder / "one.tiff", {{"grey", 10, 10}});
    test::WriteFile(folder / "broken.tiff", {'I', 'I', 42, 0, 200, 0, 0, 0});
    for (const char* name : {"a.png", "one.tiff", "broken.tiff", "missing.tiff"})
        EXPECT_EQ(engine::FileReference(folder / name).Pages(), 1) << name;
}

} // namespace
