// SPDX-License-Identifier: GPL-3.0-or-later
// The PNG reader's row kernels against the format's own definitions, written out plainly here:
// every filter on rows of every width, RGB and RGBA, from rows of noise; and the conversion into
// the picture's words, every colour at every alpha.

#include "engine/codecs/PngRows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Unfiltering byte by byte, the slow and plain way: each filter on each byte, the left, upper
// and upper-left bytes taken where the format says, nothing vectorised.
Bytes unfiltered(int filter, const Bytes& in, const Bytes& above, std::size_t pixel_bytes)
{
    Bytes row(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0, b = above[i], c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
        int predicted = 0;
        switch (filter) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
        }
        default: break;
        }
        row[i] = static_cast<std::uint8_t>(in[i] + predicted);
    }
    return row;
}

TEST(PngRows, EveryFilterAsTheFormatDefinesIt)
{
    std::mt19937 random(20261215);
    constexpr std::size_t kMargin = 16; // the kernels may read and write this far past a row's end
    for (const std::size_t pixel_bytes : {1u, 2u, 3u, 4u, 6u, 8u})
        for (const std::size_t width : {1u, 2u, 3u, 5u, 16u, 37u, 255u})
            for (int filter = 0; filter <= 4; ++filter) {
                SCOPED_TRACE(std::to_string(pixel_bytes) + " bytes a pixel, " + std::to_string(width) + " wide, filter " +
                             std::to_string(filter));
                const std::size_t bytes = pixel_bytes * width;
                Bytes in(bytes + kMargin), above(bytes + kMargin), row(bytes + kMargin);
                for (std::size_t i = 0; i < bytes; ++i) {
                    in[i] = static_cast<std::uint8_t>(random());
                    above[i] = static_cast<std::uint8_t>(random());
                }
                ASSERT_TRUE(engine::UnfilterPngRow(static_cast<std::uint8_t>(filter), in.data(), above.data(), row.data(), bytes, pixel_bytes));
                const Bytes expected = unfiltered(filter, Bytes(in.begin(), in.begin() + static_cast<long>(bytes)),
                                                  Bytes(above.begin(), above.begin() + static_cast<long>(bytes)), pixel_bytes);
                EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<long>(bytes)), expected);
            }
    Bytes row(64);
    EXPECT_FALSE(engine::UnfilterPngRow(5, row.data(), row.data(), row.data(), 12, 3)) << "filter type 5 does not exist";
}

TEST(PngRows, SixteenBitSamplesRoundedToEightBits)
{
    // Every value, eight at a time and the last few alone, against round(v × 255 / 65535).
    constexpr std::size_t kSamples = 65536 + 5;
    Bytes in(2 * kSamples + 16), out(kSamples + 8);
    for (std::size_t i = 0; i < kSamples; ++i) {
        in[2 * i] = static_cast<std::uint8_t>(i >> 8);
        in[2 * i + 1] = static_cast<std::uint8_t>(i);
    }
    engine::ScalePngSamples(in.data(), out.data(), kSamples);
    int wrong = 0;
    for (std::size_t i = 0; i < kSamples; ++i)
        wrong += out[i] != std::lround((i & 0xFFFF) * 255 / 65535.0);
    EXPECT_EQ(wrong, 0);
}

TEST(PngRows, ConvertedIntoOpaqueAndPremultipliedWords)
{
    // Every colour value at every alpha, in rows of 259 pixels (four at a time and one by one);
    // the rows of three bytes a pixel are read no further than their end (as the sanitizers see).
    for (int alpha = 0; alpha < 256; ++alpha) {
        Bytes rgba(259 * 4 + 16), rgb(259 * 3), bgr(259 * 3);
        for (int x = 0; x < 259; ++x) {
            const std::uint8_t colour[3] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(255 - x),
                                            static_cast<std::uint8_t>(x * 7)};
            for (int c = 0; c < 3; ++c)
                rgba[4 * x + c] = rgb[3 * x + c] = bgr[3 * x + 2 - c] = colour[c];
            rgba[4 * x + 3] = static_cast<std::uint8_t>(alpha);
        }
        std::vector<std::uint32_t> premultiplied(259), opaque(259), from_bgr(259);
        engine::ConvertRgbaRow(rgba.data(), premultiplied.data(), 259);
        engine::ConvertRgbRow(rgb.data(), opaque.data(), 259);
        engine::ConvertBgrRow(bgr.data(), from_bgr.data(), 259);
        int wrong = 0;
        for (int x = 0; x < 259; ++x) {
            const auto rounded = [&](int c) { return static_cast<std::uint32_t>(std::lround(c * alpha / 255.0)); };
            const std::uint8_t* in = &rgba[4 * x];
            wrong += premultiplied[x] != (std::uint32_t(alpha) << 24 | rounded(in[0]) << 16 | rounded(in[1]) << 8 | rounded(in[2]));
            wrong += opaque[x] != (0xFF000000u | std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2]);
            wrong += from_bgr[x] != opaque[x];
        }
        EXPECT_EQ(wrong, 0) << "at alpha " << alpha;
    }
}

} // namespace
