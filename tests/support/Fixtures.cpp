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

namespace test {
namespace {

// Builds small image files for tests: BMP, PNG and TIFF pictures in many storage variants, plus
// metadata blocks and files whose headers declare far more pixels than they hold. The picture
// writers take a source image, store it at the variant's depth and colour model, and return the
// pixels a correct reader should give back, rounding included. Palette variants ignore the source
// colours and derive both index and colour from the pixel position, so the stored table and the
// expected result agree. The hand-made files grow as byte vectors from chunk, field and header
// helpers. Two functions at the end write whole sets into a folder and return the paths.
std::array<std::uint8_t, 4> palette_colour(int index, bool with_alpha)
{
    // The casts wrap modulo 256, so no index is out of range: index 2 gives 85, 232, 306 - 256 =
    // 50, and alpha 39 or 255. As 37 is odd, the 256 possible indices all get different reds.
    return {static_cast<std::uint8_t>(index * 37 + 11), static_cast<std::uint8_t>(index * 91 + 50),
            static_cast<std::uint8_t>(index * 53 + 200),
            static_cast<std::uint8_t>(with_alpha ? index * 17 + 5 : 255)};
}

// The x / 5 term breaks up the plain diagonal pattern. At x = 6, y = 1 the sum is 42 + 3 + 1 = 46,
// which is index 14 of 16 colours or index 0 of 2. The result stays below colours as long as x and
// y are not negative.
int palette_index(int x, int y, int colours) { return (x * 7 + y * 3 + x / 5) % colours; }

// Appends the lowest bytes of the value, least significant first: 0x1234 in two bytes becomes 34
// 12. Negative sizes are cast to unsigned by the callers and so come out as two's complement.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Repeats the top bits in the vacated low bits so that the full range is reached: 31 becomes 248 |
// 7 = 255, 16 becomes 132, and 0 stays 0. The argument must already fit in five bits.
std::uint8_t expand5(std::uint32_t v) { return static_cast<std::uint8_t>(v << 3 | v >> 2); }
// The same for six bits: 63 becomes 252 | 3 = 255 and 32 becomes 130.
std::uint8_t expand6(std::uint32_t v) { return static_cast<std::uint8_t>(v << 2 | v >> 4); }

} // namespace

// Encodes the rows top first while recording what each pixel will read back as, then lays them out
// in file order, and writes the headers last because they need the size of the finished pixel
// data. The returned picture is upright whichever row order the file uses.
Rgba WriteBmp(const std::string& path, const Rgba& source, const BmpVariant& v)
{
    const int w = source.width, h = source.height;
    Rgba expected = source;
    // Depths up to 8 bits store indices; above that there is no colour count and the pixels come
    // from the source.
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
                // With one_colour a whole row has index 0, which gives the run-length coder long
                // runs; the position formula gives it short ones.
                const int index = v.one_colour ? 0 : palette_index(x, y, colours);
                const auto c = palette_colour(index, false);
                std::copy(c.begin(), c.end(), e);
                // Run-length rows keep one index per byte even at 4 bits, because runs are counted
                // in pixels. The packing into nibbles happens when the runs are written.
                if (v.rle) {
                    row.push_back(static_cast<std::uint8_t>(index));
                    continue;
                }
                // The leftmost pixel ends up in the highest bits: at 4 bits, indices 3 and 10 make
                // the byte 0x3A.
                bits_buffer = bits_buffer << v.bits | static_cast<std::uint32_t>(index);
                bits_used += v.bits;
                if (bits_used == 8) {
                    row.push_back(static_cast<std::uint8_t>(bits_buffer));
                    bits_buffer = 0;
                    bits_used = 0;
                }
            } else if (v.bits == 16) {
                // Without masks a 16-bit pixel is 5-5-5, with them 5-6-5. For the colour 200, 100,
                // 50 with masks, r = 25, g = 25 and b = 6, giving 0xCB26, stored as 26 CB.
                const std::uint32_t r = s[0] >> 3, b = s[2] >> 3;
                const std::uint32_t g = v.bitfields ? s[1] >> 2 : s[1] >> 3;
                put_le(row, v.bitfields ? r << 11 | g << 5 | b : r << 10 | g << 5 | b, 2);
                // The expected colour is widened from the reduced value, not taken from the
                // source: red 200 is stored as 25 and reads back as 206.
                e[0] = expand5(r);
                e[1] = v.bitfields ? expand6(g) : expand5(g);
                e[2] = expand5(b);
                e[3] = 255;
            } else {
                // BMP stores the channels as blue, green, red.
                row.insert(row.end(), {s[2], s[1], s[0]});
                if (v.bits == 32)
                    row.push_back(v.bitfields ? s[3] : 0);
                // The fourth byte of a 32-bit pixel counts as alpha only when masks declare it.
                // Otherwise it is written as 0 and the pixel must still read back opaque.
                e[3] = v.bits == 32 && v.bitfields ? s[3] : 255;
            }
        }
        // A row that ends inside a byte is aligned to the high bits. At 1 bit and a width of 37,
        // five bits remain and are shifted left by three.
        if (bits_used)
            row.push_back(static_cast<std::uint8_t>(bits_buffer << (8 - bits_used)));
    }

    std::vector<std::uint8_t> data;
    // BMP rows run from the bottom up unless the height is negative, so three rows are stored as
    // 2, 1, 0 by default.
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
                // The count has to fit in one byte, so 300 equal pixels become runs of 255 and 45.
                // It also starts at 1, since a count of 0 introduces an escape code such as the
                // end of line.
                while (x + run < row.size() && row[x + run] == row[x] && run < 255)
                    ++run;
                data.push_back(static_cast<std::uint8_t>(run));
                data.push_back(v.bits == 4 ? static_cast<std::uint8_t>(row[x] << 4 | row[x]) : row[x]);
                x += run;
            }
            data.insert(data.end(), {0, 0}); // end of line
        } else {
            data.insert(data.end(), row.begin(), row.end());
            // Each stored row is padded to a multiple of four bytes: 37 pixels of 24 bits take 111
            // bytes and get one more. Rounding the total works because the data already ended on
            // such a boundary before this row.
            data.resize((data.size() + 3) / 4 * 4, 0);
        }
    }
    // Without end_code the data simply stops after the last end-of-line code.
    if (v.rle && v.end_code)
        data.insert(data.end(), {0, 1}); // end of bitmap

    // The 40-byte header has no place for an alpha mask or a colour profile, so either of them
    // calls for the 124-byte version 5 header.
    const bool v5 = (v.bits == 32 && v.bitfields) || !v.icc_profile.empty();
    const std::uint32_t info_size = v.os2 ? 12 : v5 ? 124 : 40;
    // With the 40-byte header the three masks follow it as 12 extra bytes. The version 5 header
    // has them inside, so they must not be counted twice.
    const std::uint32_t masks_size = v.bitfields && !v5 ? 12 : 0;
    // A needless table has 16 entries whatever the depth. The same number goes into the offset,
    // the colours-used field and the loop that writes the table; if they differed, the pixels
    // would not start where the header says.
    const int table = v.needless_table ? 16 : colours;
    // The 12-byte header goes with three-byte colour entries, the later ones with four.
    const std::uint32_t entry = v.os2 ? 3 : 4;
    // For a plain 8-bit picture without a gap this is 14 + 40 + 256 * 4 = 1078.
    const std::uint32_t offset = 14 + info_size + masks_size + static_cast<std::uint32_t>(table) * entry +
                                 static_cast<std::uint32_t>(v.gap);
    // The profile comes after the pixel data, so its position depends on the encoded size.
    const std::uint32_t profile_at = offset + static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> file{'B', 'M'};
    put_le(file, profile_at + static_cast<std::uint32_t>(v.icc_profile.size()), 4);
    put_le(file, 0, 4);
    put_le(file, offset, 4);
    put_le(file, info_size, 4);
    if (v.os2) {
        put_le(file, static_cast<std::uint32_t>(w), 2);
        put_le(file, static_cast<std::uint32_t>(h), 2);
        put_le(file, 1, 2);
        put_le(file, static_cast<std::uint32_t>(v.bits), 2);
    } else {
        put_le(file, static_cast<std::uint32_t>(w), 4);
        // A negative height marks the first stored row as the top one, and has to match the order
        // the rows were written in above.
        put_le(file, static_cast<std::uint32_t>(v.top_down ? -h : h), 4);
        put_le(file, 1, 2);
        put_le(file, static_cast<std::uint32_t>(v.bits), 2);
        // Compression codes: 1 is RLE8, 2 is RLE4, 3 means that masks describe the pixels, and 0
        // is uncompressed.
        put_le(file, v.rle ? (v.bits == 8 ? 1 : 2) : v.bitfields ? 3 : 0, 4);
        put_le(file, static_cast<std::uint32_t>(data.size()), 4);
        put_le(file, 2835, 4);
        put_le(file, 2835, 4);
        put_le(file, static_cast<std::uint32_t>(table), 4);
        put_le(file, 0, 4);
        if (v5) {
            const bool masks = v.bitfields;
            // Read as a little-endian word, the bytes blue, green, red, alpha put blue in the
            // lowest eight bits and alpha in the highest, as these masks say. A file that has this
            // header just for its profile gets zero masks.
            put_le(file, masks ? 0x00FF0000 : 0, 4);
            put_le(file, masks ? 0x0000FF00 : 0, 4);
            put_le(file, masks ? 0x000000FF : 0, 4);
            put_le(file, masks ? 0xFF000000 : 0, 4);
            put_le(file, v.icc_profile.empty() ? 0x73524742 : 0x4D424544, 4); // 'sRGB' or 'MBED'
            // Fills the fields between the colour space and the profile offset with zeros. The
            // profile offset sits 112 bytes into the info header, which itself starts at byte 14.
            file.resize(14 + 112, 0);
            // The profile position is measured from the start of the info header, not of the file,
            // hence the 14 subtracted.
            put_le(file, profile_at - 14, 4);
            put_le(file, static_cast<std::uint32_t>(v.icc_profile.size()), 4);
            file.resize(14 + info_size, 0);
        } else if (masks_size) {
            // The 5-6-5 masks for red, green and blue, matching how the 16-bit pixels were packed.
            put_le(file, 0xF800, 4);
            put_le(file, 0x07E0, 4);
            put_le(file, 0x001F, 4);
        }
    }
    for (int i = 0; i < table; ++i) {
        const auto c = palette_colour(i, false);
        // Table entries are blue, green, red like the pixels, and come from the same function as
        // the expected colours.
        file.insert(file.end(), {c[2], c[1], c[0]});
        if (!v.os2)
            file.push_back(0);
    }
    // The filler is not zero, so a reader that ignores the pixel offset and starts right after the
    // table decodes visibly wrong pixels.
    file.insert(file.end(), static_cast<std::size_t>(v.gap), 0x55);
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), v.icc_profile.begin(), v.icc_profile.end());
    WriteFile(path, file);
    return expected;
}

namespace {

// The inputs for one libpng write. The pointers are borrowed from vectors in WritePngVariant,
// which must outlive the call; a null palette, trans or icc leaves that chunk out.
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
    // Errors libpng raises after this point jump back here with a nonzero result, and the file and
    // both structs are released. The pointers are not changed in between, so their values still
    // hold after the jump.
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
    // Writes the chunks that precede the pixels, so the palette, transparency and profile must be
    // set by now.
    png_write_info(png, info);
    if (p->bit_depth == 16)
        png_set_swap(png); // rows are filled in the machine's byte order
    // Takes complete rows even for an interlaced file; libpng makes the seven passes itself.
    png_write_image(png, p->rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at the close, so a failure there also counts as a
    // failed write.
    return std::fclose(file) == 0;
}

} // namespace

// Turns each pixel into samples, packs them into rows of the requested depth, and hands those to
// write_png_file. A failed write is recorded as a test failure, but the expected picture is
// returned all the same.
Rgba WritePngVariant(const std::string& path, const Rgba& source, const PngVariant& v)
{
    const int w = source.width, h = source.height;
    // The PNG colour types are 0 grey, 2 RGB, 3 palette, 4 grey with alpha and 6 RGB with alpha.
    const int channels = v.color_type == 0 || v.color_type == 3 ? 1 : v.color_type == 4 ? 2 : v.color_type == 2 ? 3 : 4;
    // The highest sample value, 15 at 4 bits, which is also the last palette index. Depth 16 is
    // capped at 255, since the source has just eight bits per channel.
    const int levels = (1 << std::min(v.bit_depth, 8)) - 1;
    Rgba expected = source;
    // Two bytes per sample is the most a row can need, at depth 16; smaller depths leave the end
    // of the row unused.
    std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(h),
                                            std::vector<png_byte>(static_cast<std::size_t>(w) * channels * 2 + 1));
    std::vector<png_color> palette;
    std::vector<png_byte> trans;
    if (v.color_type == 3)
        for (int i = 0; i <= levels; ++i) {
            const auto c = palette_colour(i, v.palette_alpha);
            palette.push_back({c[0], c[1], c[2]});
            trans.push_back(c[3]);
        }
    for (int y = 0; y < h; ++y) {
        auto& row = rows[static_cast<std::size_t>(y)];
        std::vector<std::uint32_t> samples;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* s = source.at(x, y);
            std::uint8_t* e = expected.at(x, y);
            // Stores one channel and returns what it reads back as. At depth 4, 200 is stored as
            // 12 and reads back as 12 * 255 / 15 = 204. At depth 16 it is stored as 200 * 257 =
            // 0xC8C8, whose high byte is again 200, so nothing is lost.
            auto sample8 = [&](std::uint8_t value) {
                samples.push_back(v.bit_depth == 16 ? value * 257u : static_cast<std::uint32_t>(value >> (8 - std::min(8, v.bit_depth))));
                return v.bit_depth >= 8 ? value : static_cast<std::uint8_t>((value >> (8 - v.bit_depth)) * 255 / levels);
            };
            if (v.color_type == 3) {
                // levels + 1 is the palette size, so the index always has an entry.
                const int index = palette_index(x, y, levels + 1);
                samples.push_back(static_cast<std::uint32_t>(index));
                const auto c = palette_colour(index, v.palette_alpha);
                std::copy(c.begin(), c.end(), e);
            } else if (v.color_type == 0 || v.color_type == 4) {
                // Grey variants take the red channel as the grey level.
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
                // The first sample goes into the highest bits: at depth 2 the shifts are 6, 4, 2,
                // 0. The depths below 8 divide 8 evenly, so a sample never crosses a byte. The row
                // must be zeroed beforehand because the bits are combined with OR.
                row[bit / 8] = static_cast<png_byte>(row[bit / 8] | sample << (8 - v.bit_depth - bit % 8));
                bit += static_cast<std::size_t>(v.bit_depth);
            }
        }
    }
    // libpng wants an array of row pointers. They point into the vectors above, which must not be
    // resized from here on.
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

// Builds 164 bytes: a 128-byte header, a 4-byte tag count, one 12-byte table entry and 20 bytes of
// tag data. The untouched bytes stay zero.
std::string MinimalIccProfile()
{
    // A header, a tag table with one entry, and that tag: the media white point.
    std::string profile(164, '\0');
    // ICC numbers are big-endian; this overwrites four bytes in place, so at + 4 must not pass the
    // end of the string.
    auto be32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            profile[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    be32(0, 164);
    be32(8, 0x02100000);                // version 2.1
    profile.replace(12, 4, "mntr");     // a display profile
    profile.replace(16, 4, "RGB ");
    profile.replace(20, 4, "XYZ ");
    // The fixed signature at byte 36 by which readers recognise an ICC profile.
    profile.replace(36, 4, "acsp");
    be32(68, 0x0000F6D6);               // the D50 illuminant
    // The values have 16 fractional bits: 0x00010000 is 1.0, and 0xF6D6 is about 0.9642.
    be32(72, 0x00010000);
    be32(76, 0x0000D32D);
    be32(128, 1);                       // one tag
    profile.replace(132, 4, "wtpt");
    // The tag's data starts at 128 + 4 + 12 = 144, right behind the table.
    be32(136, 144);
    // Twenty bytes: a 4-byte type, 4 reserved bytes and three 4-byte numbers.
    be32(140, 20);
    profile.replace(144, 4, "XYZ ");
    be32(152, 0x0000F6D6);
    be32(156, 0x00010000);
    be32(160, 0x0000D32D);
    return profile;
}

// Returns the picture as it should be displayed for a TIFF or Exif orientation value. It walks
// over the result and looks up the source pixel for each position, so no position is left unset.
// The orientation must not be above 8.
Rgba Oriented(const Rgba& s, int orientation)
{
    // Orientations 5 to 8 exchange rows and columns, so width and height change places.
    const bool swap = orientation >= 5;
    const int dw = swap ? s.height : s.width, dh = swap ? s.width : s.height;
    Rgba d{dw, dh, std::vector<std::uint8_t>(s.pixels.size())};
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            int col = x, row = y;
            switch (orientation) {
            // Mirrored left to right.
            case 2: col = s.width - 1 - x; break;
            // Turned by 180 degrees.
            case 3: col = s.width - 1 - x; row = s.height - 1 - y; break;
            // Mirrored top to bottom.
            case 4: row = s.height - 1 - y; break;
            // Mirrored along the main diagonal.
            case 5: col = y; row = x; break;
            // A clockwise quarter turn. For a 3 × 2 source, dw is 2, so the top left result pixel
            // comes from column 0, row 1, the bottom left of the source.
            case 6: col = y; row = dw - 1 - x; break;
            // Mirrored along the other diagonal. Here dh - 1 is the last source column and dw - 1
            // the last source row.
            case 7: col = dh - 1 - y; row = dw - 1 - x; break;
            // A quarter turn anticlockwise: the top left result pixel comes from the top right of
            // the source.
            case 8: col = dh - 1 - y; row = x; break;
            default: break;
            }
            std::copy_n(s.at(col, row), 4, d.at(x, y));
        }
    return d;
}

// Writes a one-bit page whose pixels are all white. A file that cannot be opened is recorded as a
// test failure.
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
    // Zero means white here, so a row of zero bytes is a blank one.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // The whole page is one strip, so the codec works through it in a single piece.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // Rounds up to whole bytes: a width of 10 needs two.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width + 7) / 8, 0);
    for (int y = 0; y < height; ++y)
        TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
    TIFFClose(tiff);
}

// Writes one directory per page and returns the first page as a reader should show it, with the
// orientation applied. If the file cannot be opened, a test failure is recorded and the source
// comes back unchanged.
Rgba WriteTiff(const std::string& path, const Rgba& source, const TiffVariant& v)
{
    const int w = source.width, h = source.height;
    const bool grey = v.photometric == 1, palette = v.photometric == 3, cmyk = v.photometric == 5;
    // The alpha flag adds one sample to grey and RGB pixels; palette pixels have one sample and
    // CMYK pixels four.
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
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, v.orientation);
        // The quality tag belongs to the JPEG codec and is known only once the compression is set.
        // JPEG is lossy, so for this variant the returned pixels are an approximation of what a
        // reader gets.
        if (v.compression == COMPRESSION_JPEG)
            TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 95);
        if (v.alpha) {
            // Unassociated alpha means that the colours are not multiplied by it, so the source
            // values are stored as they are.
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
                // TIFF colour maps have 16-bit entries; multiplying by 257 takes 255 to 65535
                // exactly.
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
                // Later pages have red inverted and green and blue exchanged, so outside palette
                // files a reader that picks the wrong page shows other colours.
                if (page > 0)
                    px = {static_cast<std::uint8_t>(255 - s[0]), s[2], s[1], 255};
                std::vector<std::uint8_t> values;
                // In each branch, values becomes the stored samples and px the colour they should
                // read back as.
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
                    // Each ink is the complement of its channel and black stays 0, so red 200 is
                    // stored as cyan 55 and comes back as 255 - 55 = 200.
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
                // Later pages are written but do not affect the returned picture.
                if (page == 0)
                    std::copy(px.begin(), px.end(), e);
                for (std::uint8_t value : values) {
                    if (bytes == 2) {
                        // Scales to the full 16-bit range, 200 becoming 51400. The bytes are
                        // appended in the machine's order, which is how libtiff takes samples.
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
            const int tile = 16;
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
            const std::size_t pixel_bytes = static_cast<std::size_t>(samples) * bytes;
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(tile * tile) * pixel_bytes);
            for (int ty = 0; ty < h; ty += tile)
                for (int tx = 0; tx < w; tx += tile) {
                    // Tiles at the right and bottom edges are filled only in part, so the previous
                    // tile's pixels must be cleared from the rest. At a width of 37, the last tile
                    // starts at 32 and holds five columns.
                    std::fill(buffer.begin(), buffer.end(), 0);
                    for (int y = ty; y < std::min(h, ty + tile); ++y)
                        for (int x = tx; x < std::min(w, tx + tile); ++x)
                            std::memcpy(&buffer[(static_cast<std::size_t>(y - ty) * tile + (x - tx)) * pixel_bytes],
                                        &rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x) * pixel_bytes],
                                        pixel_bytes);
                    TIFFWriteTile(tiff, buffer.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0, 0);
                }
        } else {
            // Several strips per page: 23 rows make strips of 8, 8 and 7.
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
            for (int y = 0; y < h; ++y)
                if (TIFFWriteScanline(tiff, rows[static_cast<std::size_t>(y)].data(), static_cast<std::uint32_t>(y), 0) < 0)
                    ADD_FAILURE() << "libtiff could not write row " << y << " of " << path << " (" << row_bytes << " bytes)";
        }
        // Finishes this page and starts an empty directory, which is why the tags are set anew on
        // each pass.
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    // The rows were stored without turning them; the tag tells the reader to do it, so the
    // expected picture is turned here.
    return Oriented(stored, v.orientation);
}

namespace {

// PNG stores its integers most significant byte first, unlike the BMP and TIFF files built here.
void append_big_endian32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Returns the signature and the IHDR chunk, 8 + 25 = 33 bytes. PngWithChunks relies on that length
// to find where to insert.
std::vector<std::uint8_t> png_start(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type)
{
    std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    append_big_endian32(header, width);
    append_big_endian32(header, height);
    // Eight bits per sample, then the colour type, then compression, filter and interlace methods
    // of 0.
    header.insert(header.end(), {8, colour_type, 0, 0, 0});
    const auto chunk = PngChunk("IHDR", header);
    file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

} // namespace

// Frames data as a PNG chunk: length, type, data, checksum. The type must have at least four
// characters. Empty data is fine and gives 12 bytes, as for IEND.
std::vector<std::uint8_t> PngChunk(const char* type, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> chunk;
    append_big_endian32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The checksum covers the type and the data but not the length, hence the start at byte 4. The
    // length field counts the data alone.
    append_big_endian32(chunk, static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(data.size() + 4))));
    return chunk;
}

// Produces the bytes that go into the compressor: for each row a filter number, then the
// differences from the prediction. The filters are used in turn and repeat, so the list must not
// be empty.
std::vector<std::uint8_t> FilteredPngData(const Rgba& source, bool alpha, const std::vector<int>& filters)
{
    const std::size_t pixel_bytes = alpha ? 4 : 3, row_bytes = pixel_bytes * static_cast<std::size_t>(source.width);
    // The row above the first one counts as zeros.
    std::vector<std::uint8_t> above(row_bytes, 0), row(row_bytes), data;
    for (int y = 0; y < source.height; ++y) {
        // Copying three bytes instead of four drops the alpha.
        for (int x = 0; x < source.width; ++x)
            std::memcpy(&row[pixel_bytes * static_cast<std::size_t>(x)], source.at(x, y), pixel_bytes);
        const int filter = filters[static_cast<std::size_t>(y) % filters.size()];
        data.push_back(static_cast<std::uint8_t>(filter));
        for (std::size_t i = 0; i < row_bytes; ++i) {
            // The neighbours to the left, above, and above left, at the same channel of the pixel;
            // left of the first pixel they are 0. They are unfiltered values, which a reader has
            // already restored when it needs them.
            const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0, b = above[i],
                      c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
            // The Paeth filter picks the neighbour closest to a + b - c. With a = 100, b = 50, c =
            // 60 the estimate is 90, the distances are 10, 40 and 30, and a wins. Ties go to a,
            // then b, and a reader must decide the same way.
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int predicted = filter == 1   ? a
                                  : filter == 2 ? b
                                  : filter == 3 ? (a + b) / 2
                                  : filter == 4 ? (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)
                                                : 0;
            // The difference wraps modulo 256: 10 - 20 is stored as 246, and adding 20 in the
            // reader wraps back to 10.
            data.push_back(static_cast<std::uint8_t>(row[i] - predicted));
        }
        // Makes this row the one above without copying. What is left in row is stale, but the next
        // pass overwrites all of it.
        std::swap(above, row);
    }
    return data;
}

// Compresses already filtered rows and wraps them into a complete file. The alpha flag must match
// the one the data was filtered with, and idat_bytes must not be 0, or the loop would not advance.
std::vector<std::uint8_t> PngFile(const Rgba& source, bool alpha, const std::vector<std::uint8_t>& data,
                                  std::size_t idat_bytes)
{
    auto file = png_start(static_cast<std::uint32_t>(source.width), static_cast<std::uint32_t>(source.height), alpha ? 6 : 2);
    // size goes in as the room available and comes out as the length used, so the loop below goes
    // by size and not by the length of stream.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> stream(size);
    compress2(stream.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    // The pieces are cut without regard to rows: 600 bytes at 256 each give chunks of 256, 256 and
    // 88, which a reader has to treat as one stream.
    for (std::size_t at = 0; at < size; at += idat_bytes) {
        const auto chunk = PngChunk("IDAT", {stream.begin() + static_cast<long>(at),
                                             stream.begin() + static_cast<long>(std::min<std::size_t>(size, at + idat_bytes))});
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    const auto end = PngChunk("IEND", {});
    file.insert(file.end(), end.begin(), end.end());
    return file;
}

// The header states the given size while the pixel chunk is eight bytes long whatever that size
// is, so a reader that allocates by the header alone spends memory the data never fills.
std::vector<std::uint8_t> PngDeclaring(std::uint32_t width, std::uint32_t height)
{
    auto file = png_start(width, height, 2);
    for (const auto& chunk : {PngChunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}), PngChunk("IEND", {})})
        file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

// The BMP counterpart: a full 40-byte header with any size, followed by four bytes of pixel data.
// Compression 1 makes it an 8-bit file with two palette entries; other values make it 24-bit.
std::vector<std::uint8_t> BmpDeclaring(std::int32_t width, std::int32_t height, int compression)
{
    const bool rle = compression == 1;
    const std::uint32_t palette_bytes = rle ? 2 * 4 : 0;
    std::vector<std::uint8_t> file{'B', 'M'};
    // The headers take 14 + 40 = 54 bytes. With run lengths the palette adds 8, so the pixels
    // start at 62 and the file ends at 66.
    put_le(file, 54 + palette_bytes + 4, 4);
    put_le(file, 0, 4);
    put_le(file, 54 + palette_bytes, 4);
    put_le(file, 40, 4);
    put_le(file, static_cast<std::uint32_t>(width), 4);
    // A negative height passes through the cast as two's complement and declares rows from the top
    // down.
    put_le(file, static_cast<std::uint32_t>(height), 4);
    put_le(file, 1, 2);
    put_le(file, rle ? 8 : 24, 2);
    put_le(file, static_cast<std::uint32_t>(compression), 4);
    put_le(file, 0, 4);
    put_le(file, 2835, 4);
    put_le(file, 2835, 4);
    put_le(file, rle ? 2 : 0, 4);
    put_le(file, 0, 4);
    if (rle)
        file.insert(file.end(), {0, 0, 0, 0, 255, 255, 255, 0});
    file.insert(file.end(), {255, 1, 0, 1}); // one run of 255, then the end-of-bitmap code
    return file;
}

// Declares one strip per row, all of them pointing at the same 64 bytes, so a small file stands
// for a large picture. At 3000 × 3000 the file has 24186 bytes and claims nine million pixels. The
// height must be at least 2, as TIFF stores a single offset in the entry itself.
std::vector<std::uint8_t> TiffStripsSharingOneBlock(std::uint32_t width, std::uint32_t height)
{
    // Little-endian classic TIFF: header, the shared block, the two strip arrays, then the IFD.
    std::vector<std::uint8_t> file{'I', 'I', 42, 0};
    constexpr std::uint32_t kBlockAt = 8, kBlockBytes = 64;
    // The positions follow from the sizes: at a height of 3000 the offsets are at 72, the byte
    // counts at 12072 and the directory at 24072. The parts must be appended in just this order.
    const std::uint32_t offsets_at = kBlockAt + kBlockBytes, counts_at = offsets_at + 4 * height;
    const std::uint32_t ifd_at = counts_at + 4 * height;
    put_le(file, ifd_at, 4);
    file.insert(file.end(), kBlockBytes, 0x80); // an LZW clear code, then whatever follows
    for (std::uint32_t i = 0; i < height; ++i)
        put_le(file, kBlockAt, 4);
    for (std::uint32_t i = 0; i < height; ++i)
        put_le(file, kBlockBytes, 4);
    // Tag, type, count and value, in the ascending tag order TIFF asks for. Type 3 is a 16-bit
    // number and 4 a 32-bit one.
    const std::array<std::array<std::uint32_t, 4>, 9> entries{{
        {256, 4, 1, width},       // ImageWidth
        {257, 4, 1, height},      // ImageLength
        {258, 3, 1, 8},           // BitsPerSample
        {259, 3, 1, 5},           // Compression: LZW
        {262, 3, 1, 1},           // Photometric: grey
        {273, 4, height, offsets_at},
        {277, 3, 1, 1},           // SamplesPerPixel
        {278, 4, 1, 1},           // RowsPerStrip
        {279, 4, height, counts_at},
    }};
    put_le(file, entries.size(), 2);
    for (const auto& [tag, type, count, value] : entries) {
        put_le(file, tag, 2);
        put_le(file, type, 2);
        put_le(file, count, 4);
        // A 16-bit value may be written as four bytes because the little-endian order puts it in
        // the first two.
        put_le(file, value, 4);
    }
    // No further directory follows.
    put_le(file, 0, 4);
    return file;
}

// Lays out the header, the leading bytes, all the directories, and then the values too long for an
// entry. Positions are worked out first, so a field can point at a directory that comes later. At
// least one directory is needed.
std::vector<std::uint8_t> TiffStructure(std::vector<std::vector<TiffField>> directories, const std::vector<std::uint8_t>& leading)
{
    // The last four bytes will hold the first directory's offset. The leading bytes therefore
    // begin at byte 8, a position callers may use in their fields.
    std::vector<std::uint8_t> out{'I', 'I', 42, 0, 0, 0, 0, 0};
    out.insert(out.end(), leading.begin(), leading.end());
    // TIFF wants directories and values at even offsets.
    if (out.size() % 2)
        out.push_back(0);
    std::vector<std::uint32_t> offsets;
    std::size_t at = out.size();
    for (auto& fields : directories) {
        // Entries must be in ascending tag order, so callers can list them in any order. The
        // directories themselves keep their places, which the indices in fields depend on.
        std::sort(fields.begin(), fields.end(), [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
        offsets.push_back(static_cast<std::uint32_t>(at));
        // A 2-byte count, 12 bytes per entry and a 4-byte link: five fields take 66 bytes.
        at += 2 + 12 * fields.size() + 4;
    }
    auto put = [](std::vector<std::uint8_t>& to, std::size_t where, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            to[where + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(out, 4, offsets[0], 4);
    std::vector<std::uint8_t> data;
    // The new bytes are zero, which leaves each link to a next directory empty and pads short
    // values.
    out.resize(at);
    for (std::size_t d = 0; d < directories.size(); ++d) {
        std::size_t entry = offsets[d];
        put(out, entry, static_cast<std::uint32_t>(directories[d].size()), 2);
        entry += 2;
        for (const TiffField& field : directories[d]) {
            put(out, entry, field.tag, 2);
            put(out, entry + 2, field.type, 2);
            put(out, entry + 4, field.count, 4);
            // A field that names a directory gets its offset as the value; a negative index means
            // an ordinary value.
            if (field.directory >= 0) {
                put(out, entry + 8, offsets[static_cast<std::size_t>(field.directory)], 4);
            } else if (field.value.size() <= 4) {
                std::copy(field.value.begin(), field.value.end(), out.begin() + static_cast<std::ptrdiff_t>(entry + 8));
            } else {
                // The offset has to be taken before the value is appended, while data.size() still
                // marks its start.
                put(out, entry + 8, static_cast<std::uint32_t>(at + data.size()), 4);
                data.insert(data.end(), field.value.begin(), field.value.end());
                if (data.size() % 2)
                    data.push_back(0);
            }
            entry += 12;
        }
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> deflated(const std::string& text)
{
    // The worst-case size is reserved first, and the vector is then cut to the length really used.
    uLongf size = compressBound(text.size());
    std::vector<std::uint8_t> out(size);
    compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

// The count of a text field includes the closing zero byte, so "N" has a count of 2 and fits into
// the entry.
TiffField ascii(std::uint16_t tag, const std::string& text)
{
    auto value = bytes_of(text);
    value.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(value.size()), value};
}

// Takes numerators and denominators in turn. Each pair is one value of eight bytes, so six parts
// give a count of 3 and 24 bytes.
TiffField rationals(std::uint16_t tag, const std::vector<std::uint32_t>& parts)
{
    std::vector<std::uint8_t> value;
    for (const std::uint32_t part : parts)
        for (int i = 0; i < 4; ++i)
            value.push_back(static_cast<std::uint8_t>(part >> (8 * i)));
    return {tag, 5, static_cast<std::uint32_t>(parts.size() / 2), value};
}

// Padded to the four bytes of an entry, low byte first: 6 becomes 06 00 00 00.
TiffField short_value(std::uint16_t tag, std::uint16_t value)
{
    return {tag, 3, 1, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), 0, 0}};
}

} // namespace

// Keyword, a zero byte, then the text: as it is in tEXt, or deflated in zTXt.
std::vector<std::uint8_t> PngTextChunk(const std::string& keyword, const std::string& text, bool compress)
{
    auto data = bytes_of(keyword);
    data.push_back(0);
    if (!compress) {
        data.insert(data.end(), text.begin(), text.end());
        return PngChunk("tEXt", data);
    }
    // The compression method, 0 for deflate, which zTXt has and tEXt lacks.
    data.push_back(0);
    const auto packed = deflated(text);
    data.insert(data.end(), packed.begin(), packed.end());
    return PngChunk("zTXt", data);
}

std::vector<std::uint8_t> PngInternationalTextChunk(const std::string& keyword, const std::string& text, bool compress)
{
    auto data = bytes_of(keyword);
    // The end of the keyword, the compression flag, the method, and then an empty language tag and
    // an empty translated keyword, each just its closing zero.
    data.insert(data.end(), {0, static_cast<std::uint8_t>(compress ? 1 : 0), 0, 0, 0});
    const auto body = compress ? deflated(text) : bytes_of(text);
    data.insert(data.end(), body.begin(), body.end());
    return PngChunk("iTXt", data);
}

// Writes a profile as text: its name, its length in bytes rather than digits, and the hexadecimal
// digits. A line holds 36 bytes or 72 digits, so 100 bytes take lines of 36, 36 and 28.
std::string RawProfileText(const std::string& name, const std::vector<std::uint8_t>& profile)
{
    std::string text = "\n" + name + "\n" + std::to_string(profile.size());
    for (std::size_t i = 0; i < profile.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", profile[i]);
        text += (i % 36 == 0 ? "\n" : "") + std::string(hex);
    }
    return text + "\n";
}

// Inserts the chunks between the header and the pixel data of an opaque picture.
std::vector<std::uint8_t> PngWithChunks(const Rgba& source, const std::vector<std::vector<std::uint8_t>>& chunks)
{
    auto file = PngFile(source, false, FilteredPngData(source, false, {0}));
    std::size_t at = 8 + 25; // signature and IHDR
    for (const auto& chunk : chunks) {
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
        // Moving past the inserted chunk keeps the chunks in the order given.
        at += chunk.size();
    }
    return file;
}

// The last number in a field is the index of the directory it points to: tag 34665 leads to the
// second, with the Exif data, and 34853 to the third, with the position. The picture's own fields
// must stay first, because WriteMetadataVariants adds to directory 0.
std::vector<std::vector<TiffField>> CameraDirectories()
{
    return {
        {ascii(271, "Canon"), ascii(272, "EOS 5D"), short_value(274, 6), ascii(306, "2024:05:06 07:08:09"),
         ascii(33432, "Ada 2024"), {34665, 4, 1, {}, 1}, {34853, 4, 1, {}, 2}},
        {rationals(33434, {1, 250}), ascii(36867, "2024:05:06 07:08:09"), {37500, 7, 16, bytes_of("Maker note here!")},
         {40962, 4, 1, {40, 0, 0, 0}}},
        {ascii(1, "N"), rationals(2, {48, 1, 51, 1, 2988, 100}), ascii(3, "E"), rationals(4, {2, 1, 17, 1, 4020, 100})},
    };
}

// The orientation agrees with the 6 in CameraDirectories, while the title differs from the one in
// the PNG text chunk, which shows which source a reader used.
std::string SmallXmpPacket()
{
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
           "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
           "xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'>"
           "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Tower</rdf:li></rdf:Alt></dc:title>"
           "<tiff:Orientation>6</tiff:Orientation></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// Each dataset is a marker, the record number 2, the dataset number and a two-byte length, then
// the text. The high length byte is fixed at 0, so a text must be shorter than 256 bytes; "Boats
// at dawn" has 13.
std::vector<std::uint8_t> IptcDatasets()
{
    std::vector<std::uint8_t> out;
    for (const auto& [dataset, text] : {std::pair{120, std::string("Boats at dawn")}, {80, std::string("Grace")}}) {
        out.insert(out.end(), {0x1C, 2, static_cast<std::uint8_t>(dataset), 0, static_cast<std::uint8_t>(text.size())});
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

// Writes the same camera data in three ways: as a PNG eXIf chunk, as PNG text chunks, and in a
// TIFF file's own directories. The folder must already be there unless WriteFile creates it.
std::vector<std::string> WriteMetadataVariants(const std::string& folder)
{
    const Rgba source = Gradient(9, 7);
    const std::vector<std::string> paths{folder + "/metadata-exif.png", folder + "/metadata-text.png",
                                         folder + "/metadata-camera.tiff"};
    auto exif = TiffStructure(CameraDirectories());
    WriteFile(paths[0], PngWithChunks(source, {PngChunk("eXIf", exif)}));
    // The text form starts with this six-byte prefix, while the eXIf chunk holds the bare TIFF
    // structure. The first file must therefore be written before the prefix goes in.
    exif.insert(exif.begin(), {'E', 'x', 'i', 'f', 0, 0});
    WriteFile(paths[1], PngWithChunks(source, {PngTextChunk("Raw profile type exif", RawProfileText("exif", exif), true),
                                               PngTextChunk("Raw profile type iptc", RawProfileText("iptc", IptcDatasets())),
                                               PngInternationalTextChunk("XML:com.adobe.xmp", SmallXmpPacket(), true),
                                               PngTextChunk("Title", "Harbour"),
                                               PngTextChunk("Creation Time", "Mon, 14 Dec 2026 13:18:35 +0000")}));
    // A 2 × 2 grey picture, its pixels first, with every kind of metadata TIFF holds.
    auto directories = CameraDirectories();
    const auto xmp = bytes_of(SmallXmpPacket());
    const auto iptc = IptcDatasets();
    // The strip offset of 8 is where TiffStructure puts the leading bytes, and the strip's length
    // of 4 is the 2 × 2 pixels. These fields are added behind the camera's, and TiffStructure
    // sorts them.
    for (const TiffField& field : {short_value(256, 2), short_value(257, 2), short_value(258, 8), short_value(262, 1),
                                   TiffField{273, 4, 1, {8, 0, 0, 0}}, short_value(277, 1), short_value(278, 2),
                                   TiffField{279, 4, 1, {4, 0, 0, 0}}, TiffField{700, 1, static_cast<std::uint32_t>(xmp.size()), xmp},
                                   TiffField{33723, 7, static_cast<std::uint32_t>(iptc.size()), iptc}})
        directories[0].push_back(field);
    WriteFile(paths[2], TiffStructure(directories, {0x10, 0x80, 0xC0, 0xF0}));
    return paths;
}

// Writes each listed BMP, PNG and TIFF variant of one picture, then the filter and oversized
// files. The expected pixels that the writers return are dropped here; the result is the list of
// paths in the order written.
std::vector<std::string> WriteEveryVariant(const std::string& folder)
{
    const Rgba source = Gradient(37, 23, true);
    std::vector<std::string> paths;
    // Also records the path, so a file is listed by the very call that names it.
    auto path_for = [&](const std::string& kind, const char* name, const char* extension) {
        std::string file = folder + "/" + kind + "-" + name + extension;
        // Spaces are replaced only after the folder and its slash, so a folder whose name has
        // spaces still works.
        std::replace(file.begin() + static_cast<long>(folder.size()) + 1, file.end(), ' ', '-');
        paths.push_back(file);
        return file;
    };
    for (const auto& c : kBmpVariants)
        WriteBmp(path_for("bmp", c.name, ".bmp"), source, c.variant);
    for (const auto& c : kPngVariants)
        WritePngVariant(path_for("png", c.name, ".png"), source, c.variant);
    for (const auto& c : kTiffVariants)
        WriteTiff(path_for("tiff", c.name, ".tiff"), source, c.variant);
    WriteFile(path_for("hostile", "png", ".png"), PngDeclaring(20000, 20000));
    for (const bool alpha : {false, true}) {
        // every filter, row after row, as the program's own PNG reader takes them
        const Rgba filtered = Gradient(19, 11, alpha);
        // Eleven rows take the five filters in turn twice and then the first again, and chunks of
        // 256 bytes split rows between them.
        WriteFile(path_for("filters", alpha ? "rgba" : "rgb", ".png"),
                  PngFile(filtered, alpha, FilteredPngData(filtered, alpha, {0, 1, 2, 3, 4}), 256));
    }
    // more data than the program's own PNG reader holds at once when a picture's rows are taken
    // as they arrive (in the fuzzing build)
    const Rgba tall = Gradient(160, 120, true);
    // The filtered data is 120 rows of 1 + 160 * 4 bytes, 76920 in all.
    WriteFile(path_for("filters", "tall", ".png"), PngFile(tall, true, FilteredPngData(tall, true, {0, 1, 2, 3, 4}), 8192));
    WriteFile(path_for("hostile", "bmp", ".bmp"), BmpDeclaring(20000, 20000, 0));
    // The negative height adds top-down rows to run-length coding.
    WriteFile(path_for("hostile", "bmp-rle", ".bmp"), BmpDeclaring(20000, -20000, 1));
    WriteFile(path_for("hostile", "tiff-strips", ".tiff"), TiffStripsSharingOneBlock(3000, 3000));
    return paths;
}

} // namespace test
