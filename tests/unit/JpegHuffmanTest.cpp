// SPDX-License-Identifier: GPL-3.0-or-later
// Huffman tables made for each JPEG's own data: the same coefficients as with the standard's
// tables, coded exactly as libjpeg codes them when it is asked to optimise (its own transcoder,
// the oracle here), in a smaller file.

#include "engine/codecs/JpegEncoder.h"
#include "engine/codecs/JpegHuffman.h"
#include "engine/codecs/JpegScan.h"
#include "tests/support/Jpeg.h"
#include "tests/support/Pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(const engine::Picture& picture, int quality, engine::HuffmanTables tables)
{
    return engine::EncodeJpeg(picture, quality, {.tables = tables}).Copy();
}

test::Rgba noise(int width, int height, int spread, unsigned seed)
{
    test::Rgba image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(128 + static_cast<int>(random() % (2 * spread + 1)) - spread);
    return image;
}

// Blocks of eight by eight pixels, black and white in turn.
test::Rgba checks(int width, int height)
{
    test::Rgba image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 255)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if ((x / 8 + y / 8) % 2)
                std::fill_n(image.pixels.begin() + (static_cast<long>(y) * width + x) * 4, 3, 0);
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
        {"black and white blocks in turn (the largest steps between DC values)", checks(96, 64), 100},
        // Large enough for sixteen runs of symbols, coded side by side.
        {"a large noisy picture", noise(1300, 1000, 40, 9), 80},
        {"a large grey picture", grey(noise(1100, 1000, 70, 10)), 95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = test::ToPicture(c.image);
        const Bytes standard = encoded(*picture, c.quality, engine::HuffmanTables::kStandard);
        const Bytes optimal = encoded(*picture, c.quality, engine::HuffmanTables::kOptimal);
        ASSERT_FALSE(test::FromHuffmanTablesOn(optimal).empty());
        EXPECT_EQ(test::FromHuffmanTablesOn(optimal), test::FromHuffmanTablesOn(test::LibjpegOptimised(standard)));
        EXPECT_LE(optimal.size(), standard.size());
        // Everything before the tables (the headers, the quantisation tables, the frame) is kept.
        const std::size_t head = optimal.size() - test::FromHuffmanTablesOn(optimal).size();
        EXPECT_TRUE(std::equal(optimal.begin(), optimal.begin() + static_cast<long>(head), standard.begin()));
    }
}

// Symbols set aside in a scratch file as their runs are complete are coded as those held in
// memory: blocks of every kind (zeros in runs longer than sixteen, the largest values, a last
// coefficient that is not zero) in units of six, as a colour picture's, in many runs.
TEST(JpegHuffman, SymbolsSetAsideAreCodedAsThoseHeld)
{
    namespace js = engine::jpegscan;
    const js::Layout layout{25000, {{0, 4, 4}, {1, 5, 1}, {1, 5, 1}}};
    std::mt19937 random(12);
    std::vector<std::int16_t> coefficients(layout.units * 6 * 64);
    for (std::size_t i = 0; i < coefficients.size(); ++i) {
        const auto k = i % 64;
        const auto draw = random() % 100;
        const int largest = k == 0 ? 1023 : draw < 2 ? 1023 : 40;
        if (k == 0 || k == 63 || draw < (k < 20 ? 40u : 8u))
            coefficients[i] = static_cast<std::int16_t>(static_cast<int>(random() % (2 * largest + 1)) - largest);
    }
    auto coded = [&](std::size_t held) {
        js::Symbols symbols(held);
        js::SymbolKeeper keeper(symbols, layout);
        for (std::uint64_t unit = 0; unit < layout.units; ++unit) {
            const std::int16_t* blocks[6];
            for (std::size_t b = 0; b < 6; ++b)
                blocks[b] = coefficients.data() + (unit * 6 + b) * 64;
            keeper.Unit(blocks);
        }
        EXPECT_TRUE(keeper.Finish());
        EXPECT_GT(symbols.runs.size(), 1u);
        for (const auto& run : symbols.runs)
            EXPECT_EQ(run.set_aside, held == 0);
        std::array<js::WriteTable, 8> codes;
        for (const std::size_t t : {0, 1, 4, 5}) {
            std::uint64_t counts[256];
            std::copy(symbols.counts[t].begin(), symbols.counts[t].end(), counts);
            const engine::HuffmanTable table = engine::OptimalHuffmanTable(counts);
            codes[t] = js::make_write_table(table.bits, table.symbols);
        }
        Bytes out;
        js::code_symbols(symbols, layout, codes, true, [&](const std::uint8_t* bytes, std::size_t size) { out.insert(out.end(), bytes, bytes + size); });
        return out;
    };
    const Bytes held = coded(SIZE_MAX);
    EXPECT_GT(held.size(), 100000u);
    EXPECT_EQ(coded(0), held);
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
