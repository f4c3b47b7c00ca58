// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF's LZW data, decoded by the program's own decoder, against libtiff's: the code streams
// TIFF writers write come out as libtiff decodes them, and the ones the decoder leaves to libtiff
// open as libtiff decodes them, or are refused where libtiff cannot.

#include "engine/codecs/OpenError.h"
#include "engine/codecs/PictureDecoder.h"
#include "engine/codecs/TiffLzw.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr unsigned kClear = 256, kEnd = 257;

// Codes packed as TIFF writes them: most significant bit first, 9 bits after a clear code, one
// bit more once the table is one code short of what the width can say.
std::vector<std::uint8_t> pack(const std::vector<unsigned>& codes)
{
    std::vector<std::uint8_t> out;
    std::uint64_t bits = 0;
    int count = 0;
    unsigned width = 9, next = 258;
    bool first = true;
    for (const unsigned code : codes) {
        bits = bits << width | code;
        count += static_cast<int>(width);
        for (; count >= 8; count -= 8)
            out.push_back(static_cast<std::uint8_t>(bits >> (count - 8)));
        if (code == kClear)
            width = 9, next = 258, first = true;
        else if (code == kEnd)
            continue;
        else if (first)
            first = false;
        else if (next < 4096 && ++next + 1 >= (1u << width) && width < 12)
            ++width;
    }
    if (count)
        out.push_back(static_cast<std::uint8_t>(bits << (8 - count)));
    return out;
}

// Codes of strings of random bytes, each code one of those defined so far or the next, with a
// clear code after `clear_after` of them; and how many bytes they make.
std::pair<std::vector<unsigned>, std::size_t> random_codes(std::size_t count, std::size_t clear_after)
{
    std::mt19937 random(7);
    std::vector<unsigned> codes{kClear};
    std::vector<std::size_t> length(4096, 1);
    std::size_t bytes = 0, previous = 0;
    unsigned next = 258;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == clear_after) {
            codes.push_back(kClear);
            next = 258, previous = 0;
        }
        unsigned code = static_cast<unsigned>(random() % 256);
        if (previous && random() % 4 != 0)
            code = next > 258 && random() % 8 != 0 ? 258 + static_cast<unsigned>(random() % (next - 258)) : next;
        const std::size_t n = code == next ? previous + 1 : length[code];
        if (previous && next < 4096)
            length[next++] = previous + 1;
        codes.push_back(code);
        bytes += n, previous = n;
        if (next == 4095) { // as writers do, a clear code before the table is full
            codes.push_back(kClear);
            next = 258, previous = 0;
        }
    }
    codes.push_back(kEnd);
    return {codes, bytes};
}

// A grey picture one row high whose one strip is the data given.
void write_strip(const std::string& path, std::size_t width, const std::vector<std::uint8_t>& data)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFWriteRawStrip(tiff, 0, const_cast<std::uint8_t*>(data.data()), static_cast<tmsize_t>(data.size()));
    TIFFClose(tiff);
}

// libtiff's decoding of the file's strip: its bytes, or nothing where it fails.
std::optional<std::vector<std::uint8_t>> libtiffs(const std::string& path, std::size_t width)
{
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    std::vector<std::uint8_t> bytes(width);
    const bool whole = tiff && TIFFReadEncodedStrip(tiff, 0, bytes.data(), static_cast<tmsize_t>(width)) == static_cast<tmsize_t>(width);
    if (tiff)
        TIFFClose(tiff);
    return whole ? std::optional(bytes) : std::nullopt;
}

} // namespace

TEST(TiffLzw, DecodesAsLibtiffDoesOrLeavesTheDataToIt)
{
    const auto [random, random_bytes] = random_codes(6000, 2500);
    std::vector<unsigned> table_full{kClear};
    table_full.insert(table_full.end(), 4000, 'x');
    table_full.push_back(kEnd);
    // Each code the one about to be defined, code k of k - 256 bytes; then two of them again.
    std::vector<unsigned> long_strings{kClear, 'a'};
    for (unsigned code = 258; code < 290; ++code)
        long_strings.push_back(code);
    long_strings.insert(long_strings.end(), {280, 'b', 270, kEnd});
    const struct {
        const char* name;
        std::vector<unsigned> codes;
        std::size_t bytes;
        bool taken; // by the program's own decoder
    } cases[] = {
        {"a code the one about to be defined", {kClear, 'a', 258, 'b', kEnd}, 4, true},
        {"strings longer than sixteen bytes", long_strings, 33 * 34 / 2 + 24 + 1 + 14, true},
        {"random strings, codes of 9 to 12 bits, a clear code between", random, random_bytes, true},
        {"a table full without a clear code", table_full, 4000, false},
        {"the end of information before the row is full", {kClear, 'a', 'b', kEnd}, 4, false},
        {"data that ends before the row is full", {kClear, 'a', 'b'}, 40, false},
        {"a last string past the row's end", {kClear, 10, 20, 30, 259, kEnd}, 4, false},
        {"a code not yet in the table", {kClear, 'a', 300, kEnd}, 4, false},
        {"two clear codes in a row", {kClear, kClear, 'a', 'b', kEnd}, 2, false},
        {"no clear code first", {'a', 'b', kEnd}, 2, false},
    };
    test::TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> data = pack(c.codes);
        const std::string path = folder / "strip.tiff";
        write_strip(path, c.bytes, data);
        const auto theirs = libtiffs(path, c.bytes);
        data.resize(data.size() + 16);
        std::vector<std::uint8_t> ours(c.bytes + 16);
        const bool taken = engine::DecodeTiffLzw(data.data(), data.size() - 16, ours.data(), c.bytes);
        EXPECT_EQ(taken, c.taken);
        if (taken) {
            ASSERT_TRUE(theirs) << "libtiff fails where the program's decoder does not";
            ours.resize(c.bytes);
            EXPECT_EQ(ours, *theirs);
        }
        // Through the decoder, as the file is opened: libtiff's pixels, or refused as libtiff fails.
        try {
            const engine::PicturePtr picture = engine::DecodePictureFile(path, {});
            ASSERT_TRUE(theirs) << "opened where libtiff fails";
            for (std::size_t x = 0; x < c.bytes; ++x)
                ASSERT_EQ(picture->Row(0)[x] & 0xFF, (*theirs)[x]) << "pixel " << x;
        } catch (const engine::OpenError& e) {
            EXPECT_FALSE(theirs) << "refused where libtiff decodes it: " << e.what();
        }
    }
}
