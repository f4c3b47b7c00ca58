// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/Fixtures.h"

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace test {
namespace {

// Writes BMP, PNG and TIFF test pictures in many variants. The writers that take a source picture
// also return the RGBA pixels a reader should get back, and they work out file bytes and expected
// pixels in the same loop, so bits lost to a low depth are lost in both. Palette variants ignore
// the source's colours: one helper picks an index from the position and another turns it into a
// colour, and since both depend on their arguments alone, the table, the pixels and the
// expectation agree. TIFF orientation is applied last, to the expected pixels and not to the
// stored ones.
std::array<std::uint8_t, 4> palette_colour(int index, bool with_alpha)
{
    // The casts keep the low byte: index 10 gives 381, 960 and 730, stored as 125, 192 and 218,
    // with alpha 175 when asked for.
    return {static_cast<std::uint8_t>(index * 37 + 11), static_cast<std::uint8_t>(index * 91 + 50),
            static_cast<std::uint8_t>(index * 53 + 200),
            static_cast<std::uint8_t>(with_alpha ? index * 17 + 5 : 255)};
}

// Depends on the position only. With 16 colours, x = 5 and y = 2 give 35 + 6 + 1 = 42, so index
// 10. The result stays below colours, which must not be zero.
int palette_index(int x, int y, int colours) { return (x * 7 + y * 3 + x / 5) % colours; }

// Appends the low byte first, whatever the machine's own order: 0x1234 in 2 bytes becomes 34 12.
// Higher bits are dropped, and bytes must not exceed 4, the width of the value.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Repeats the top bits in the low ones so that the range ends at 255: 31 becomes 248 + 7 = 255,
// and 16 becomes 128 + 4 = 132.
std::uint8_t expand5(std::uint32_t v) { return static_cast<std::uint8_t>(v << 3 | v >> 2); }
// The same for six bits: 63 becomes 252 + 3 = 255, and 32 becomes 128 + 2 = 130.
std::uint8_t expand6(std::uint32_t v) { return static_cast<std::uint8_t>(v << 2 | v >> 4); }

} // namespace

// Works in three steps: pack each row, join the rows in file order with padding or run lengths,
// then write the headers. The headers come last because they hold sizes and offsets that depend on
// the finished pixel data.
Rgba WriteBmp(const std::string& path, const Rgba& source, const BmpVariant& v)
{
    const int w = source.width, h = source.height;
    Rgba expected = source;
    const bool palette = v.bits <= 8;
    const int colours = palette ? 1 << v.bits : 0;
    std::vector<std::vector<std::uint8_t>> rows(static_cast<std::size_t>(h)); // top row first
    for (int y = 0; y < h; ++y) {
        auto& row = rows[static_cast<std::size_t>(y)];
        std::uint32_t bits_buffer = 0;
        int bits_used = 0;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* s = source.at(x, y);
            std::uint8_t* e = expected.at(x, y);
            if (palette) {
                // With one_colour each pixel has index 0, so a run is as long as the row and can
                // reach the 255 limit below.
                const int index = v.one_colour ? 0 : palette_index(x, y, colours);
                const auto c = palette_colour(index, false);
                std::copy(c.begin(), c.end(), e);
                // Run-length rows stay at one index per byte, because the runs are counted later
                // over whole indices.
                if (v.rle) {
                    row.push_back(static_cast<std::uint8_t>(index));
                    continue;
                }
                // The leftmost pixel ends up in the highest bits: at 4 bits, indices 10 and 3 make
                // the byte 0xA3. The depth has to divide 8, or the test for a full byte would be
                // stepped over.
                bits_buffer = bits_buffer << v.bits | static_cast<std::uint32_t>(index);
                bits_used += v.bits;
                if (bits_used == 8) {
                    row.push_back(static_cast<std::uint8_t>(bits_buffer));
                    bits_buffer = 0;
                    bits_used = 0;
                }
            } else if (v.bits == 16) {
                // Green gets six bits with bitfields and five without. Red 200 is stored as 25 and
                // expected back as 200 + 6 = 206, so the expectation holds the rounded value, not
                // the source's.
                const std::uint32_t r = s[0] >> 3, b = s[2] >> 3;
                const std::uint32_t g = v.bitfields ? s[1] >> 2 : s[1] >> 3;
                put_le(row, v.bitfields ? r << 11 | g << 5 | b : r << 10 | g << 5 | b, 2);
                e[0] = expand5(r);
                e[1] = v.bitfields ? expand6(g) : expand5(g);
                e[2] = expand5(b);
                e[3] = 255;
            } else {
                // BMP stores blue first, then green and red.
                row.insert(row.end(), {s[2], s[1], s[0]});
                if (v.bits == 32)
                    row.push_back(v.bitfields ? s[3] : 0);
                // The fourth byte counts as alpha only when the header carries an alpha mask,
                // which is the 32-bit bitfields case. Otherwise it is written as 0 and the pixel
                // is expected opaque.
                e[3] = v.bits == 32 && v.bitfields ? s[3] : 255;
            }
        }
        // A row that ends inside a byte has its bits moved to the top: five 1-bit pixels are
        // shifted left by 3.
        if (bits_used)
            row.push_back(static_cast<std::uint8_t>(bits_buffer << (8 - bits_used)));
    }

    std::vector<std::uint8_t> data;
    // BMP rows run from the bottom up unless the height is negative: three rows are written as 2,
    // 1, 0.
    const std::vector<int> order = [&] {
        std::vector<int> ys(static_cast<std::size_t>(h));
        for (int i = 0; i < h; ++i)
            ys[static_cast<std::size_t>(i)] = v.top_down ? i : h - 1 - i;
        return ys;
    }();
    for (int y : order) {
        const auto& row = rows[static_cast<std::size_t>(y)];
        if (v.rle) {
            // Runs of one index: a count, then the index (RLE8) or the index in both nibbles (RLE4).
            for (std::size_t x = 0; x < row.size();) {
                std::size_t run = 1;
                // The count has to fit in one byte, so 300 equal indices become a run of 255 and
                // one of 45.
                while (x + run < row.size() && row[x + run] == row[x] && run < 255)
                    ++run;
                data.push_back(static_cast<std::uint8_t>(run));
                data.push_back(v.bits == 4 ? static_cast<std::uint8_t>(row[x] << 4 | row[x]) : row[x]);
                x += run;
            }
            data.insert(data.end(), {0, 0}); // end of line
        } else {
            data.insert(data.end(), row.begin(), row.end());
            // Each row is padded to a multiple of 4 bytes. Rounding the total is enough because
            // the earlier rows were already padded: a 5-byte row grows to 8.
            data.resize((data.size() + 3) / 4 * 4, 0);
        }
    }
    // Without end_code the data stops after the last row's end of line, leaving the reader to
    // finish by the row count.
    if (v.rle && v.end_code)
        data.insert(data.end(), {0, 1}); // end of bitmap

    // The 124-byte header is the one with room for an alpha mask and a profile, so either of them
    // calls for it.
    const bool v5 = (v.bits == 32 && v.bitfields) || !v.icc_profile.empty();
    const std::uint32_t info_size = v.os2 ? 12 : v5 ? 124 : 40;
    // With the 40-byte header the three masks follow it as 12 bytes of their own. The 124-byte
    // header holds them inside, so nothing is added there.
    const std::uint32_t masks_size = v.bitfields && !v5 ? 12 : 0;
    // needless_table puts 16 entries in the file whatever the depth, so a reader must pass over a
    // table that direct-colour pixels never refer to.
    const int table = v.needless_table ? 16 : colours;
    const std::uint32_t entry = v.os2 ? 3 : 4;
    // Counted from the start of the file. An 8-bit picture with the 40-byte header and no gap
    // starts its pixels at 14 + 40 + 256 * 4 = 1078. This sum must match what is written below,
    // byte for byte.
    const std::uint32_t offset = 14 + info_size + masks_size + static_cast<std::uint32_t>(table) * entry +
                                 static_cast<std::uint32_t>(v.gap);
    const std::uint32_t profile_at = offset + static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> file{'B', 'M'};
    put_le(file, profile_at + static_cast<std::uint32_t>(v.icc_profile.size()), 4);
    put_le(file, 0, 4);
    put_le(file, offset, 4);
    put_le(file, info_size, 4);
    if (v.os2) {
        // The 12-byte header has 16-bit sizes and no sign for the height, so top_down needs one of
        // the larger headers.
        put_le(file, static_cast<std::uint32_t>(w), 2);
        put_le(file, static_cast<std::uint32_t>(h), 2);
        put_le(file, 1, 2);
        put_le(file, static_cast<std::uint32_t>(v.bits), 2);
    } else {
        put_le(file, static_cast<std::uint32_t>(w), 4);
        // A negative height marks rows stored from the top down. The cast keeps its two's
        // complement bits: -90 is written as 0xFFFFFFA6.
        put_le(file, static_cast<std::uint32_t>(v.top_down ? -h : h), 4);
        put_le(file, 1, 2);
        put_le(file, static_cast<std::uint32_t>(v.bits), 2);
        // 1 is RLE8, 2 is RLE4, 3 is bitfields and 0 is plain pixels. rle is tested first, so it
        // wins over bitfields.
        put_le(file, v.rle ? (v.bits == 8 ? 1 : 2) : v.bitfields ? 3 : 0, 4);
        put_le(file, static_cast<std::uint32_t>(data.size()), 4);
        put_le(file, 2835, 4);
        put_le(file, 2835, 4);
        put_le(file, static_cast<std::uint32_t>(table), 4);
        put_le(file, 0, 4);
        if (v5) {
            const bool masks = v.bitfields;
            put_le(file, masks ? 0x00FF0000 : 0, 4);
            put_le(file, masks ? 0x0000FF00 : 0, 4);
            put_le(file, masks ? 0x000000FF : 0, 4);
            put_le(file, masks ? 0xFF000000 : 0, 4);
            put_le(file, v.icc_profile.empty() ? 0x73524742 : 0x4D424544, 4); // 'sRGB' or 'MBED'
            // 74 bytes are written by now. Zeros fill the file up to byte 126, where the profile's
            // offset and size fields lie, and the second resize completes the header at 138 bytes.
            file.resize(14 + 112, 0);
            // The profile's offset counts from the start of the info header, not of the file,
            // hence the 14 taken off.
            put_le(file, profile_at - 14, 4);
            put_le(file, static_cast<std::uint32_t>(v.icc_profile.size()), 4);
            file.resize(14 + info_size, 0);
        } else if (masks_size) {
            // These masks describe the 5-6-5 layout packed above, and both must change together.
            put_le(file, 0xF800, 4);
            put_le(file, 0x07E0, 4);
            put_le(file, 0x001F, 4);
        }
    }
    // Entries are blue, green, red, with a zero fourth byte except in the 3-byte OS/2 form. The
    // colours come from the same helper as the expected pixels.
    for (int i = 0; i < table; ++i) {
        const auto c = palette_colour(i, false);
        file.insert(file.end(), {c[2], c[1], c[0]});
        if (!v.os2)
            file.push_back(0);
    }
    // The gap is not zero, so a reader that starts right after the table instead of at the stated
    // offset picks up 0x55 bytes.
    file.insert(file.end(), static_cast<std::size_t>(v.gap), 0x55);
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), v.icc_profile.begin(), v.icc_profile.end());
    WriteFile(path, file);
    return expected;
}

namespace {

// Borrows its pointers from the caller's vectors, which must outlive the write. A null palette,
// trans or icc leaves that chunk out.
struct PngRows {
    int width, height, color_type, bit_depth;
    bool interlaced;
    const png_color* palette;
    int palette_size;
    const png_byte* trans;
    int trans_size;
    const char* icc;
    std::size_t icc_size;
    png_bytep* rows;
};

// Only plain data in here: libpng reports errors with longjmp.
bool write_png_file(const char* path, const PngRows* p)
{
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Returns zero the first time. An error in a later libpng call jumps back here with another
    // value, so the clean-up for those calls is in one place.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(p->width), static_cast<png_uint_32>(p->height), p->bit_depth,
                 p->color_type, p->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (p->palette)
        png_set_PLTE(png, info, p->palette, p->palette_size);
    if (p->trans)
        png_set_tRNS(png, info, p->trans, p->trans_size, nullptr);
    if (p->icc)
        png_set_iCCP(png, info, "test profile", 0, reinterpret_cast<png_const_bytep>(p->icc),
                     static_cast<png_uint_32>(p->icc_size));
    // The header, palette, transparency and profile go out here, so they must be set before it,
    // while the byte swap is set after it.
    png_write_info(png, info);
    if (p->bit_depth == 16)
        png_set_swap(png); // rows are filled in the machine's byte order
    png_write_image(png, p->rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // The last bytes may still sit in the stream's buffer, so a failed close counts as a failed
    // write.
    return std::fclose(file) == 0;
}

} // namespace

// Collects each row's samples in file order, notes beside them the 8-bit values a reader should
// return, packs the samples to the bit depth and hands the rows to write_png_file. A failed write
// is reported to the test, but the expected pixels are still returned.
Rgba WritePngVariant(const std::string& path, const Rgba& source, const PngVariant& v)
{
    const int w = source.width, h = source.height;
    // Channels by PNG colour type: one for grey (0) and palette (3), two for grey with alpha (4),
    // three for RGB (2), four for RGBA (6).
    const int channels = v.color_type == 0 || v.color_type == 3 ? 1 : v.color_type == 4 ? 2 : v.color_type == 2 ? 3 : 4;
    // The highest sample value, held at 255 for 16 bits: depth 2 gives 3 and depth 4 gives 15. For
    // palettes it is also the last index.
    const int levels = (1 << std::min(v.bit_depth, 8)) - 1;
    Rgba expected = source;
    // Room for two bytes per sample, enough for the deepest case. Shallower depths fill just the
    // front of the row.
    std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(h),
                                            std::vector<png_byte>(static_cast<std::size_t>(w) * channels * 2 + 1));
    std::vector<png_color> palette;
    std::vector<png_byte> trans;
    if (v.color_type == 3)
        for (int i = 0; i <= levels; ++i) {
            const auto c = palette_colour(i, v.palette_alpha);
            palette.push_back({c[0], c[1], c[2]});
            // Collected for each entry, but handed to libpng only with palette_alpha. Otherwise
            // the alpha is 255 throughout.
            trans.push_back(c[3]);
        }
    for (int y = 0; y < h; ++y) {
        auto& row = rows[static_cast<std::size_t>(y)];
        std::vector<std::uint32_t> samples;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* s = source.at(x, y);
            std::uint8_t* e = expected.at(x, y);
            // Stores the sample and returns what a reader should make of it. The order of the
            // calls is the order of the channels in the file, so alpha must come last.
            auto sample8 = [&](std::uint8_t value) {
                // At 16 bits, 200 becomes 200 * 257 = 0xC8C8, whose high byte is 200 again. At 4
                // bits it becomes 12.
                samples.push_back(v.bit_depth == 16 ? value * 257u : static_cast<std::uint32_t>(value >> (8 - std::min(8, v.bit_depth))));
                // Scales the shortened sample back to 0 to 255: at 4 bits, 200 is kept as 12 and
                // expected as 12 * 255 / 15 = 204.
                return v.bit_depth >= 8 ? value : static_cast<std::uint8_t>((value >> (8 - v.bit_depth)) * 255 / levels);
            };
            if (v.color_type == 3) {
                const int index = palette_index(x, y, levels + 1);
                samples.push_back(static_cast<std::uint32_t>(index));
                const auto c = palette_colour(index, v.palette_alpha);
                std::copy(c.begin(), c.end(), e);
            } else if (v.color_type == 0 || v.color_type == 4) {
                const std::uint8_t grey = sample8(s[0]);
                e[0] = e[1] = e[2] = grey;
                e[3] = v.color_type == 4 ? sample8(s[3]) : 255;
            } else {
                for (int c = 0; c < 3; ++c)
                    e[c] = sample8(s[c]);
                e[3] = v.color_type == 6 ? sample8(s[3]) : 255;
            }
        }
        // Pack the samples: big-endian bits below 8, bytes at 8, machine-order words at 16.
        std::size_t bit = 0;
        std::fill(row.begin(), row.end(), 0);
        for (std::uint32_t sample : samples) {
            if (v.bit_depth == 16) {
                std::memcpy(&row[bit / 8], &sample, 2);
                bit += 16;
            } else {
                // Earlier pixels take the higher bits: at depth 4 the first sample is shifted by 4
                // and the second by 0. At depth 8 the shift is 0 each time.
                row[bit / 8] = static_cast<png_byte>(row[bit / 8] | sample << (8 - v.bit_depth - bit % 8));
                bit += static_cast<std::size_t>(v.bit_depth);
            }
        }
    }
    // Taken once the rows are filled, since these pointers hold only as long as no row is resized.
    std::vector<png_bytep> pointers;
    for (auto& row : rows)
        pointers.push_back(row.data());
    const PngRows p{w, h, v.color_type, v.bit_depth, v.interlaced,
                    palette.empty() ? nullptr : palette.data(), static_cast<int>(palette.size()),
                    v.palette_alpha ? trans.data() : nullptr, static_cast<int>(trans.size()),
                    v.icc_profile.empty() ? nullptr : v.icc_profile.data(), v.icc_profile.size(), pointers.data()};
    EXPECT_TRUE(write_png_file(path.c_str(), &p)) << "libpng could not write " << path;
    return expected;
}

// The 164 bytes are 128 of header, 4 for the tag count, 12 for the entry and 20 for the tag's
// data.
std::string MinimalIccProfile()
{
    // A header, a tag table with one entry, and that tag: the media white point.
    std::string profile(164, '\0');
    // ICC numbers are stored high byte first, so the first byte written is the value shifted down
    // by 24.
    auto be32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            profile[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    be32(0, 164);
    be32(8, 0x02100000);                // version 2.1
    profile.replace(12, 4, "mntr");     // a display profile
    profile.replace(16, 4, "RGB ");
    profile.replace(20, 4, "XYZ ");
    profile.replace(36, 4, "acsp");
    // Fixed-point numbers with 16 fraction bits: 0xF6D6 / 65536 is about 0.9642, 0x00010000 is 1,
    // and 0xD32D / 65536 is about 0.8249.
    be32(68, 0x0000F6D6);               // the D50 illuminant
    be32(72, 0x00010000);
    be32(76, 0x0000D32D);
    be32(128, 1);                       // one tag
    profile.replace(132, 4, "wtpt");
    // The entry gives the tag's place from the start of the profile and its length: 144 + 20 =
    // 164, the end of the string.
    be32(136, 144);
    be32(140, 20);
    profile.replace(144, 4, "XYZ ");
    be32(152, 0x0000F6D6);
    be32(156, 0x00010000);
    be32(160, 0x0000D32D);
    return profile;
}

// Gives the picture as it should be shown when its pixels are stored under the given TIFF
// orientation. It goes through the target's pixels and looks up the source pixel for each, so none
// is left unset.
Rgba Oriented(const Rgba& s, int orientation)
{
    // Orientations 5 to 8 exchange width and height: a 120 × 90 source gives a 90 × 120 result.
    const bool swap = orientation >= 5;
    const int dw = swap ? s.height : s.width, dh = swap ? s.width : s.height;
    Rgba d{dw, dh, std::vector<std::uint8_t>(s.pixels.size())};
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            int col = x, row = y;
            switch (orientation) {
            case 2: col = s.width - 1 - x; break;
            case 3: col = s.width - 1 - x; row = s.height - 1 - y; break;
            case 4: row = s.height - 1 - y; break;
            case 5: col = y; row = x; break;
            // A quarter turn clockwise: for a 120 × 90 source, the target's top left pixel comes
            // from column 0, row 89, the source's bottom left.
            case 6: col = y; row = dw - 1 - x; break;
            case 7: col = dh - 1 - y; row = dw - 1 - x; break;
            // A quarter turn the other way: the target's top left pixel comes from the source's
            // top right.
            case 8: col = dh - 1 - y; row = x; break;
            default: break;
            }
            std::copy_n(s.at(col, row), 4, d.at(x, y));
        }
    return d;
}

// Writes a one-bit white page with any compression libtiff offers, holding a single row in memory,
// so even a very large page costs little. A file that cannot be opened is reported as a test
// failure.
void WriteBlankTiffPage(const std::string& path, int width, int height, int compression)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) {
        ADD_FAILURE() << "libtiff could not write " << path;
        return;
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    // Zero means white here, which makes the zeroed row below a blank one.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // The whole page is one strip, so a reader that takes strips whole has to take the full height
    // at once.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // Rounded up to whole bytes: a width of 10 needs 17 / 8 = 2.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width + 7) / 8, 0);
    for (int y = 0; y < height; ++y)
        TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
    TIFFClose(tiff);
}

// Writes one TIFF directory per entry, in the order given, each with its own size and kind. Unlike
// the other TIFF writers here, it throws when the file cannot be opened.
void WriteTiffPages(const std::string& path, const std::vector<TiffPageVariant>& pages, const char* mode)
{
    TIFF* tiff = TIFFOpen(path.c_str(), mode);
    if (!tiff)
        throw std::runtime_error("cannot write " + path);
    int number = 0;
    for (const TiffPageVariant& page : pages) {
        const bool rgb = page.kind == "rgb" || page.kind == "thumbnail", mask = page.kind == "mask";
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, mask ? 1 : 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, rgb ? 3 : 1);
        // The kinds in use are rgb, thumbnail, mask, grey and palette. A thumbnail is an RGB page
        // told apart by its subfile type alone.
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, rgb                  ? PHOTOMETRIC_RGB
                                                : mask               ? PHOTOMETRIC_MASK
                                                : page.kind == "grey" ? PHOTOMETRIC_MINISBLACK
                                                                      : PHOTOMETRIC_PALETTE);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, page.kind == "thumbnail" ? FILETYPE_REDUCEDIMAGE : mask ? FILETYPE_MASK : FILETYPE_PAGE);
        // Numbers start at 1 and count thumbnails and masks too, so the description gives the
        // place in the file. The row filling below relies on this increment.
        const std::string description = "page " + std::to_string(++number);
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        std::vector<std::uint16_t> map(256);
        if (page.kind == "palette") {
            // A reversed grey ramp: index 0 is 65535 and index 255 is 0, so showing the index
            // itself as grey gives the wrong shade.
            for (int i = 0; i < 256; ++i)
                map[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((255 - i) * 257);
            TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        }
        std::vector<std::uint8_t> row(mask ? (static_cast<std::size_t>(page.width) + 7) / 8
                                           : static_cast<std::size_t>(page.width) * (rgb ? 3 : 1));
        for (int y = 0; y < page.height; ++y) {
            // Fills the row with one value that tells page and row apart: page 2, row 3 holds 2 *
            // 40 + 3 = 83. Larger sums wrap at 256.
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] = static_cast<std::uint8_t>(number * 40 + y);
            TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
        }
        // Ends this page. The fields set in the next round belong to a new directory.
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
}

// Stores the source in the asked layout on each page, and returns the first page's pixels turned
// as the orientation tag says. If the file cannot be opened, it reports a failure and returns the
// source unchanged.
Rgba WriteTiff(const std::string& path, const Rgba& source, const TiffVariant& v)
{
    const int w = source.width, h = source.height;
    const bool grey = v.photometric == 1, palette = v.photometric == 3, cmyk = v.photometric == 5;
    const bool ycbcr = v.photometric == PHOTOMETRIC_YCBCR; // JPEG-compressed, given as RGB
    // Alpha adds one sample to grey and RGB, giving 2 and 4. Palette and CMYK pages keep their 1
    // and 4.
    const int samples = grey ? 1 + v.alpha : palette ? 1 : cmyk ? 4 : 3 + v.alpha;
    const int bytes = v.bits / 8;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) {
        ADD_FAILURE() << "libtiff could not write " << path;
        return source;
    }
    Rgba stored = source;
    for (int page = 0; page < v.pages; ++page) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, v.bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, v.photometric);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, v.compression);
        // Just the tag is written. The pixels stay in the source's order, and the return value is
        // turned instead.
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, v.orientation);
        // The predictor and the JPEG settings belong to the codec, so the compression has to be
        // set before them.
        if (v.predictor != PREDICTOR_NONE)
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, v.predictor);
        // JPEG loses detail even at this quality, so what is read back comes near the returned
        // pixels without matching them exactly.
        if (v.compression == COMPRESSION_JPEG)
            TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 95);
        // Lets the rows be passed as RGB, with libtiff converting them to YCbCr as it compresses.
        if (ycbcr)
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        if (v.alpha) {
            // Unassociated alpha: the colours are stored as they are, not multiplied by it.
            const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (cmyk)
            TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
        std::vector<std::uint16_t> map(256);
        if (palette) {
            std::vector<std::uint16_t> red(256), green(256), blue(256);
            for (int i = 0; i < 256; ++i) {
                const auto c = palette_colour(i, false);
                // Colour map entries have 16 bits, and the factor 257 takes 255 to 65535 exactly.
                red[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(c[0] * 257);
                green[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(c[1] * 257);
                blue[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(c[2] * 257);
            }
            TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
        }
        if (!v.icc_profile.empty() && page == 0)
            TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(v.icc_profile.size()), v.icc_profile.data());

        // The pixels as stored, and the same pixels as one row of samples each.
        std::vector<std::vector<std::uint8_t>> rows;
        for (int y = 0; y < h; ++y) {
            std::vector<std::uint8_t> row;
            for (int x = 0; x < w; ++x) {
                std::uint8_t* e = stored.at(x, y);
                const std::uint8_t* s = source.at(x, y);
                std::array<std::uint8_t, 4> px{s[0], s[1], s[2], s[3]};
                // Later pages get other colours, so a reader that picks the wrong one shows up:
                // 10, 20, 30 becomes 245, 30, 20. Palette pages ignore this and look alike.
                if (page > 0)
                    px = {static_cast<std::uint8_t>(255 - s[0]), s[2], s[1], 255};
                std::vector<std::uint8_t> values;
                if (grey) {
                    values = {px[0]};
                    if (v.alpha)
                        values.push_back(px[3]);
                    px = {px[0], px[0], px[0], v.alpha ? px[3] : std::uint8_t{255}};
                } else if (palette) {
                    const int index = palette_index(x, y, 256);
                    values = {static_cast<std::uint8_t>(index)};
                    const auto c = palette_colour(index, false);
                    px = c;
                } else if (cmyk) {
                    // Ink is the opposite of light: red 200 is stored as cyan 55. Black stays 0,
                    // and the expected pixel keeps its RGB values.
                    values = {static_cast<std::uint8_t>(255 - px[0]), static_cast<std::uint8_t>(255 - px[1]),
                              static_cast<std::uint8_t>(255 - px[2]), 0};
                    px[3] = 255;
                } else {
                    values = {px[0], px[1], px[2]};
                    if (v.alpha)
                        values.push_back(px[3]);
                    else
                        px[3] = 255;
                }
                // The returned picture is the first page's, so later pages must not overwrite it.
                if (page == 0)
                    std::copy(px.begin(), px.end(), e);
                for (std::uint8_t value : values) {
                    if (bytes == 2) {
                        // libtiff takes 16-bit samples in the machine's order, so the word's bytes
                        // are copied as they lie in memory.
                        const std::uint16_t wide = static_cast<std::uint16_t>(value * 257);
                        row.insert(row.end(), reinterpret_cast<const std::uint8_t*>(&wide),
                                   reinterpret_cast<const std::uint8_t*>(&wide) + 2);
                    } else
                        row.push_back(value);
                }
            }
            rows.push_back(std::move(row));
        }
        const std::size_t row_bytes = static_cast<std::size_t>(w) * samples * bytes;
        if (v.tiled) {
            // TIFF tile sides must be multiples of 16, so this is the smallest allowed.
            const int tile = 16;
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
            const std::size_t pixel_bytes = static_cast<std::size_t>(samples) * bytes;
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(tile * tile) * pixel_bytes);
            for (int ty = 0; ty < h; ty += tile)
                for (int tx = 0; tx < w; tx += tile) {
                    // Tiles at the right and bottom edges are only partly covered: at width 120
                    // the last one starts at 112 and has 8 real columns. Without the clearing, its
                    // rest would hold pixels of the tile before.
                    std::fill(buffer.begin(), buffer.end(), 0);
                    for (int y = ty; y < std::min(h, ty + tile); ++y)
                        for (int x = tx; x < std::min(w, tx + tile); ++x)
                            std::memcpy(&buffer[(static_cast<std::size_t>(y - ty) * tile + (x - tx)) * pixel_bytes],
                                        &rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x) * pixel_bytes],
                                        pixel_bytes);
                    TIFFWriteTile(tiff, buffer.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0, 0);
                }
        } else {
            // JPEG strips must hold whole coding blocks, which are 16 rows high when the colour is
            // stored at half height.
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, v.compression == COMPRESSION_JPEG ? 16 : 8);
            // Rows go in order from the top, because a compressed strip can only be written from
            // its start onwards.
            for (int y = 0; y < h; ++y)
                if (TIFFWriteScanline(tiff, rows[static_cast<std::size_t>(y)].data(), static_cast<std::uint32_t>(y), 0) < 0)
                    ADD_FAILURE() << "libtiff could not write row " << y << " of " << path << " (" << row_bytes << " bytes)";
        }
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    // The tag covers the whole page, so the turn is made once, after the stored pixels are
    // complete.
    return Oriented(stored, v.orientation);
}

} // namespace test
