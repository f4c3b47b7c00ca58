// SPDX-License-Identifier: GPL-3.0-or-later
// Huffman tables made for each JPEG's own data: the same coefficients as with the standard's
// tables, coded exactly as libjpeg codes them when it is asked to optimise (its own transcoder,
// the oracle here), in a smaller file.

#include "engine/codecs/JpegEncoder.h"
#include "engine/codecs/JpegHuffman.h"
#include "tests/support/Pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <jpeglib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(const engine::Picture& picture, int quality, engine::HuffmanTables tables)
{
    return engine::EncodeJpeg(picture, quality, {.tables = tables}).Copy();
}

// libjpeg's own optimisation of the same file: its coefficients read and written again.
Bytes libjpeg_optimised(const Bytes& jpeg)
{
    jpeg_decompress_struct in{};
    jpeg_compress_struct out{};
    jpeg_error_mgr errors{};
    in.err = out.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, jpeg.data(), jpeg.size());
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
    jpeg_copy_critical_parameters(&in, &out);
    out.optimize_coding = TRUE;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &buffer, &size);
    jpeg_write_coefficients(&out, coefficients);
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    Bytes result(buffer, buffer + size);
    std::free(buffer);
    return result;
}

// From the first Huffman table to the end: the tables, the scan header and the coded data.
Bytes from_tables_on(const Bytes& jpeg)
{
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        if (jpeg[at + 1] == 0xC4)
            return Bytes(jpeg.begin() + static_cast<long>(at), jpeg.end());
        at += 2 + static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    return {};
}

test::Rgba noise(int width, int height, int spread, unsigned seed)
{
    test::Rgba image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(128 + static_cast<int>(random() % (2 * spread + 1)) - spread);
    return image;
}

test::Rgba grey(test::Rgba image)
{
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
        image.pixels[i + 1] = image.pixels[i + 2] = image.pixels[i];
    return image;
}

TEST(JpegHuffman, CodesTheSameCoefficientsAsLibjpegDoesWhenItOptimises)
{
    struct Case {
        const char* name;
        test::Rgba image;
        int quality;
    };
    const Case cases[] = {
        {"noise at quality 80 (colour halved both ways)", noise(333, 201, 60, 1), 80},
        {"noise at quality 100 (full colour)", noise(257, 130, 127, 2), 100},
        {"a gradient at quality 25", test::Gradient(640, 480), 25},
        {"grey noise (one channel)", grey(noise(211, 97, 90, 3)), 50},
        {"one pixel", noise(1, 1, 100, 4), 80},
        {"one flat colour (a single symbol a table)", noise(64, 64, 0, 5), 80},
        {"a row and a column", noise(1000, 1, 127, 6), 90},
        {"a wide ragged edge", noise(17, 1023, 127, 7), 100},
        // Large enough for the file to be read on a thread of its own while it is written.
        {"a large noisy picture", noise(1300, 1000, 40, 9), 80},
        {"a large grey picture", grey(noise(1100, 1000, 70, 10)), 95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = test::ToPicture(c.image);
        const Bytes standard = encoded(*picture, c.quality, engine::HuffmanTables::kStandard);
        const Bytes optimal = encoded(*picture, c.quality, engine::HuffmanTables::kOptimal);
        ASSERT_FALSE(from_tables_on(optimal).empty());
        EXPECT_EQ(from_tables_on(optimal), from_tables_on(libjpeg_optimised(standard)));
        // The same with every run of symbols set aside in a scratch file as it is read.
        EXPECT_EQ(engine::WithOptimalHuffmanTables(standard, 0), optimal);
        EXPECT_LE(optimal.size(), standard.size());
        // Everything before the tables (the headers, the quantisation tables, the frame) is kept.
        const std::size_t head = optimal.size() - from_tables_on(optimal).size();
        EXPECT_TRUE(std::equal(optimal.begin(), optimal.begin() + static_cast<long>(head), standard.begin()));
    }
}

TEST(JpegHuffman, FilesOfOtherKindsAreLeftAsTheyAre)
{
    const auto picture = test::ToPicture(noise(64, 48, 50, 8));
    Bytes jpeg = encoded(*picture, 80, engine::HuffmanTables::kStandard);
    EXPECT_FALSE(engine::WithOptimalHuffmanTables(jpeg).empty());
    // Cut short, a damaged scan, something after the end, and not a JPEG at all.
    const Bytes cut(jpeg.begin(), jpeg.end() - 100);
    Bytes damaged = jpeg;
    damaged[damaged.size() - 40] = 0xFF;
    damaged[damaged.size() - 39] = 0xD0; // a restart marker where none belongs
    Bytes trailing = jpeg;
    trailing.insert(trailing.end(), {0xFF, 0xD8});
    for (const Bytes& other : {cut, damaged, trailing, Bytes{'P', 'N', 'G'}, Bytes{}})
        EXPECT_TRUE(engine::WithOptimalHuffmanTables(other).empty());
}

TEST(JpegHuffman, NoCodeIsLongerThanSixteenBitsOrAllOnes)
{
    // Counts growing as the Fibonacci numbers give the deepest tree there is.
    std::uint64_t counts[256]{};
    std::uint64_t a = 1, b = 1;
    for (int i = 0; i < 40; ++i) {
        counts[i] = a;
        b = a + b;
        a = b - a;
    }
    const engine::HuffmanTable table = engine::OptimalHuffmanTable(counts);
    std::size_t codes = 0;
    double kraft = 0;
    for (int length = 1; length <= 16; ++length) {
        codes += table.bits[length];
        kraft += table.bits[length] / static_cast<double>(1 << length);
    }
    EXPECT_EQ(codes, 40u);
    EXPECT_EQ(table.symbols.size(), 40u);
    EXPECT_LT(kraft, 1.0) << "a code of all ones is left free";
    // Every symbol once, the two commonest first.
    std::vector<std::uint8_t> sorted = table.symbols;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    EXPECT_EQ(sorted.back(), 39);
    EXPECT_GE(std::min(table.symbols[0], table.symbols[1]), 38);
}

} // namespace
