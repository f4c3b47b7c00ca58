// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/BmpDecoder.h"

#include "engine/codecs/FileBytes.h"
#include "engine/codecs/Limits.h"
#include "engine/codecs/PngRows.h"
#include "engine/core/Rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <vector>

namespace engine {
namespace {

// Turns a BMP file into a premultiplied ARGB picture. DecodeBmp reads the headers into a Header,
// refuses kinds and sizes it cannot handle, loads the palette and then takes one of two ways.
// Run-length coded files go through decode_runs into a whole picture that is returned when
// finished; the others go through decode_rows in blocks, which can be handed to a reader as they
// are done. The Header carries what the later steps need, and file reads name their own offset, so
// the descriptor's position plays no part.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6;
constexpr std::uint32_t kEmbeddedProfile = 0x4D424544; // 'MBED'
// Bounds the memory that keep_profile takes on the word of a header field.
constexpr std::uint32_t kLargestProfile = 64u << 20;

// A field that runs past the end of the bytes reads as 0, so a caller that must tell a missing
// field from a zero one has to check the length first. The bytes 28 01 give 0x0128, or 296.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, int count)
{
    if (at + static_cast<std::size_t>(count) > bytes.size())
        return 0;
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// What the file and info headers say, in either layout: the old OS/2 one (12 bytes, 16-bit sizes)
// or Windows' (40 bytes and up, with colour masks, colour space and profile in the later ones).
struct Header {
    // Counted from the start of the file, unlike profile_offset.
    std::uint32_t data_offset = 0;
    std::uint32_t info_size = 0;
    std::int64_t width = 0;
    std::int64_t height = 0; // rows, whichever way they run
    bool top_down = false;
    std::uint32_t bits = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t colours = 0;
    std::array<std::uint32_t, 4> masks{}; // red, green, blue, alpha
    std::uint32_t profile_offset = 0;     // from the start of the info header
    std::uint32_t profile_size = 0;
    // From the start of the file: just after the info header and any masks that follow it.
    std::size_t palette_at = 0;
    int palette_entry = 4; // bytes
};

// Offsets here count from the start of the file, whose first 14 bytes are the file header, so a
// field at 4 in the info header is read at 18. Nothing comes back when the bytes are too few or
// the info header is of an impossible length; whether the kind can be decoded is left to
// `unsupported`.
std::optional<Header> read_header(std::string_view head)
{
    auto le = [head](std::size_t at, int bytes) { return little_endian(head, at, bytes); };
    Header header;
    header.data_offset = le(10, 4);
    header.info_size = le(14, 4);
    if (header.info_size == 12) {
        if (head.size() < 26)
            return std::nullopt;
        header.width = le(18, 2);
        header.height = le(20, 2);
        header.bits = le(24, 2);
        header.palette_at = 26;
        header.palette_entry = 3;
        // The same masks as in the newer layout, so that decode_rows takes its short way for plain
        // pixels.
        if (header.bits == 24)
            header.masks = {0xFF0000, 0x00FF00, 0x0000FF, 0};
        return header;
    }
    if (header.info_size < 40 || head.size() < 54)
        return std::nullopt;
    header.width = static_cast<std::int32_t>(le(18, 4));
    const auto height = static_cast<std::int32_t>(le(22, 4));
    header.top_down = height < 0;
    // Negated in 64 bits, since -2147483648 has no positive counterpart in 32.
    header.height = header.top_down ? -std::int64_t{height} : height;
    header.bits = le(28, 2);
    header.compression = le(30, 4);
    header.colours = le(46, 4);
    header.palette_at = 14 + std::size_t{header.info_size};
    if (header.compression == kBitFields || header.compression == kAlphaBitFields) {
        // The masks follow a 40-byte header, or are part of a longer one.
        const int count = header.compression == kAlphaBitFields ? 4 : 3;
        // Offset 54 is the end of a 40-byte info header (14 + 40), and also where a longer one
        // keeps its masks, so one loop serves both.
        for (int i = 0; i < count; ++i)
            header.masks[static_cast<std::size_t>(i)] = le(54 + 4 * static_cast<std::size_t>(i), 4);
        // From 56 bytes on the header has room for an alpha mask, which is taken even when the
        // compression names only three masks.
        if (header.info_size >= 56)
            header.masks[3] = le(66, 4);
        // Masks behind the header push the palette back: from 54 to 66 with three of them, to 70
        // with four.
        if (header.info_size == 40)
            header.palette_at += 4 * static_cast<std::size_t>(count);
    } else if (header.bits == 16) {
        // Five bits for each colour, with the top bit unused.
        header.masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else if (header.bits == 24 || header.bits == 32) {
        header.masks = {0xFF0000, 0x00FF00, 0x0000FF, 0}; // the fourth byte of a plain pixel is unused
    }
    if (header.info_size >= 124 && le(70, 4) == kEmbeddedProfile) {
        header.profile_offset = le(126, 4);
        header.profile_size = le(130, 4);
    }
    return header;
}

// Why a BMP of this kind cannot be read, or nothing when it can.
std::optional<std::string> unsupported(const Header& header)
{
    if (header.info_size != 12 && header.info_size != 40 && header.info_size != 52 && header.info_size != 56 &&
        header.info_size != 64 && header.info_size != 108 && header.info_size != 124)
        return Format(TrPlural("an info header of {0} byte", "an info header of {0} bytes", header.info_size),
                      {std::to_string(header.info_size)});
    if (header.compression == kJpeg)
        return std::string(Tr("a JPEG picture inside it"));
    if (header.compression == kPng)
        return std::string(Tr("a PNG picture inside it"));
    const bool palette = header.bits == 1 || header.bits == 4 || header.bits == 8;
    const bool direct = header.bits == 16 || header.bits == 24 || header.bits == 32;
    if (!palette && !direct)
        return Format(TrPlural("{0} bit a pixel", "{0} bits a pixel", header.bits), {std::to_string(header.bits)});
    // Each run-length coding goes with one depth only, and masks only with pixels of 16 or 32
    // bits. The decoders rely on this and do not check the pairing again.
    const bool fits = header.compression == kRgb || (header.compression == kRle8 && header.bits == 8) ||
                      (header.compression == kRle4 && header.bits == 4) ||
                      ((header.compression == kBitFields || header.compression == kAlphaBitFields) &&
                       (header.bits == 16 || header.bits == 32));
    // The 64-byte OS/2 header gives compressions 3 and 4 other meanings (Huffman, 24-bit RLE).
    if (!fits || (header.info_size == 64 && header.compression > kRle4))
        return Format(TrPlural("compression {0} with {1} bit a pixel", "compression {0} with {1} bits a pixel", header.bits),
                      {std::to_string(header.compression), std::to_string(header.bits)});
    return std::nullopt;
}

// A channel of `bits` bits widened to eight by repeating its bits (five bits 10110 → 10110101).
std::uint32_t widen(std::uint32_t value, int bits)
{
    // Wider channels lose their low bits: 1023 of ten bits becomes 255. A width of 0 must not get
    // here, as the loop below would not end; Channel::of answers that case itself.
    if (bits >= 8)
        return value >> (bits - 8);
    std::uint32_t wide = 0;
    // For five bits the shifts are 3 and -2; for three they are 5, 2 and -1, which turns 101 into
    // 10110110. The highest value of any width thus becomes 255.
    for (int shift = 8 - bits; shift > -bits; shift -= bits)
        wide |= shift >= 0 ? value << shift : value >> -shift;
    return wide & 0xFF;
}

// One colour mask: where its bits sit and how many there are.
struct Channel {
    int shift = 0;
    int bits = 0;
    std::uint32_t mask = 0;
    // `otherwise` stands in for a channel the file has no mask for: decode_rows passes 0 for a
    // colour and 255 for alpha, so that such a picture is opaque.
    std::uint32_t of(std::uint32_t pixel, std::uint32_t otherwise) const
    {
        return bits == 0 ? otherwise : widen((pixel & mask) >> shift, bits);
    }
};

Channel channel_of(std::uint32_t mask)
{
    // An empty mask has 32 trailing zeros, and shifting a 32-bit value by that many is undefined.
    if (mask == 0)
        return {};
    const int shift = std::countr_zero(mask);
    // Only the contiguous run from the lowest set bit counts.
    const int bits = std::countr_one(mask >> shift);
    // The mask 0x07E0 gives shift 5 and 6 bits; 0x0F0F gives shift 0 and 4 bits, its upper run
    // dropped. A full mask of 32 bits is set apart because 1u << 32 is undefined; 0u - 1u wraps to
    // all ones instead.
    return {shift, bits, ((bits == 32 ? 0u : (1u << bits)) - 1u) << shift};
}

std::vector<std::uint32_t> read_palette(int fd, const Header& header)
{
    std::vector<std::uint32_t> palette(256, 0xFF000000u);
    if (header.bits > 8)
        return palette;
    std::size_t count = header.colours == 0 || header.colours > (1u << header.bits) ? 1u << header.bits : header.colours;
    // The table ends where the pixels begin.
    if (header.data_offset > header.palette_at)
        count = std::min<std::size_t>(count, (header.data_offset - header.palette_at) / static_cast<std::size_t>(header.palette_entry));
    std::vector<unsigned char> table(count * static_cast<std::size_t>(header.palette_entry));
    if (!ReadFileBytes(fd, header.palette_at, table.data(), table.size()))
        return palette;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* entry = &table[i * static_cast<std::size_t>(header.palette_entry)];
        palette[i] = 0xFF000000u | std::uint32_t{entry[2]} << 16 | std::uint32_t{entry[1]} << 8 | entry[0];
    }
    return palette;
}

// Rows not run-length coded, `rows_per_read` at a time, each block handed on to the sink (where a
// stopped decode stops).
void decode_rows(int fd, const std::string& path, const Header& header, const std::vector<std::uint32_t>& palette,
                 Picture& picture, RowSink& sink, std::size_t rows_per_read)
{
    const auto width = static_cast<std::size_t>(header.width);
    const std::size_t stride = (width * header.bits + 31) / 32 * 4;
    const std::array<Channel, 4> channels{channel_of(header.masks[0]), channel_of(header.masks[1]),
                                          channel_of(header.masks[2]), channel_of(header.masks[3])};
    const bool plain = header.bits >= 24 && header.masks == std::array<std::uint32_t, 4>{0xFF0000, 0x00FF00, 0x0000FF, 0};
    // A reader that takes the rows in order gets them top first: a bottom-up file is read from its
    // end. Otherwise the file is read in its own order, and the rows are final from the top only
    // as they go when it is top-down.
    const bool from_end = sink.TakesRowsInOrder() && !header.top_down;
    std::vector<unsigned char> buffer(stride * rows_per_read);
    for (std::int64_t done = 0; done < header.height;) {
        const auto rows = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(rows_per_read), header.height - done));
        const std::int64_t first = from_end ? header.height - done - static_cast<std::int64_t>(rows) : done; // in the file
        if (!ReadFileBytes(fd, header.data_offset + static_cast<std::uint64_t>(first) * stride, buffer.data(), rows * stride))
            throw OpenError::Damaged(path, "BMP: the rows cannot be read");
        sink.NextRows(from_end || header.top_down ? done : 0, done + static_cast<std::int64_t>(rows));
        for (std::size_t r = 0; r < rows; ++r) {
            const unsigned char* in = buffer.data() + r * stride;
            const std::int64_t row = first + static_cast<std::int64_t>(r);
            std::uint32_t* out = picture.Row(header.top_down ? row : header.height - 1 - row);
            if (header.bits <= 8) {
                const unsigned per_byte = 8 / header.bits, mask = (1u << header.bits) - 1;
                for (std::size_t x = 0; x < width; ++x) {
                    const unsigned shift = 8 - header.bits * (1 + static_cast<unsigned>(x % per_byte));
                    out[x] = palette[(in[x / per_byte] >> shift) & mask];
                }
            } else if (plain && header.bits == 24) {
                ConvertBgrRow(in, out, width);
            } else if (plain) {
                const std::size_t step = header.bits / 8;
                for (std::size_t x = 0; x < width; ++x, in += step)
                    out[x] = 0xFF000000u | std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0];
            } else {
                const std::size_t step = header.bits / 8;
                for (std::size_t x = 0; x < width; ++x, in += step) {
                    std::uint32_t pixel = 0;
                    for (std::size_t b = step; b-- > 0;)
                        pixel = pixel << 8 | in[b];
                    out[x] = PremultipliedPixel(channels[0].of(pixel, 0), channels[1].of(pixel, 0),
                                                channels[2].of(pixel, 0), channels[3].of(pixel, 255));
                }
            }
        }
        done += static_cast<std::int64_t>(rows);
    }
    sink.RowsFinal(header.height);
}

// Run-length coded rows (RLE8 or RLE4), bottom row first. Pixels the codes skip stay transparent.
// The codes must describe every row: they end with the end-of-bitmap code on the last row, or
// once the last row is complete. Codes that have lost step are damage, not pixels to skip: a run
// or a move past the row's end or the picture's, or the end of the bitmap before its last row.
// (A run of RLE4 may end one pixel past an odd width: its second nibble pads the byte.)
// `put(row, x, index)` sets a pixel, its row counted from the top.
template <typename Put>
void decode_runs(int fd, const std::string& path, const Header& header, Put&& put_pixel)
{
    const bool rle4 = header.compression == kRle4;
    ForwardReader reader(fd, 1 << 16, header.data_offset);
    std::int64_t x = 0, y = 0;
    auto put = [&](unsigned index) {
        if (x < header.width && y < header.height)
            put_pixel(header.top_down ? y : header.height - 1 - y, x, index);
        ++x;
    };
    auto damaged = [&](const char* reason) { return OpenError::Damaged(path, std::string("BMP: ") + reason); };
    const std::int64_t row_end = header.width + (rle4 && header.width % 2 ? 1 : 0);
    auto run_fits = [&](int pixels) { return x + pixels <= row_end; };
    while (y < header.height) {
        const int count = reader.Next(), code = reader.Next();
        if (code < 0) {
            if (y == header.height - 1 && x >= header.width)
                return;
            throw damaged("the codes end before the last row");
        }
        if (count > 0) {
            if (!run_fits(count))
                throw damaged("a run goes past the row's end");
            for (int i = 0; i < count; ++i)
                put(rle4 ? (i % 2 ? code & 0x0F : code >> 4) : static_cast<unsigned>(code));
        } else if (code == 0) { // end of row
            x = 0;
            ++y;
        } else if (code == 1) { // end of bitmap
            if (y < header.height - 1)
                throw damaged("the end of the picture comes before its last row");
            return;
        } else if (code == 2) { // move right and up
            const int dx = reader.Next(), dy = reader.Next();
            if (dy < 0 || x + dx > header.width || y + dy >= header.height)
                throw damaged("a move goes beyond the picture");
            x += dx;
            y += dy;
        } else { // `code` pixels as they are, padded to two bytes
            if (!run_fits(code))
                throw damaged("pixels given as they are go past the row's end");
            const int bytes = rle4 ? (code + 1) / 2 : code;
            for (int i = 0, byte = 0; i < bytes + (bytes & 1); ++i) {
                if ((byte = reader.Next()) < 0)
                    throw damaged("the codes end among pixels given as they are");
                if (i >= bytes)
                    continue;
                if (!rle4) {
                    put(static_cast<unsigned>(byte));
                } else {
                    put(static_cast<unsigned>(byte) >> 4);
                    if (2 * i + 1 < code)
                        put(static_cast<unsigned>(byte) & 0x0F);
                }
            }
        }
    }
}

void keep_profile(int fd, const Header& header, std::uint64_t file_bytes, Picture& picture)
{
    const std::uint64_t at = 14 + std::uint64_t{header.profile_offset};
    if (header.profile_size < 128 || header.profile_size > kLargestProfile || at + header.profile_size > file_bytes)
        return;
    std::vector<std::uint8_t> profile(header.profile_size);
    if (ReadFileBytes(fd, at, profile.data(), profile.size()))
        picture.SetIccProfile(std::move(profile));
}

} // namespace

PicturePtr DecodeBmp(int fd, const std::string& path, std::string_view head, RowSink& sink, const DecodeOptions& options)
{
    const auto header = read_header(head);
    if (!header)
        throw OpenError::Damaged(path, "BMP: the header is not whole");
    if (const auto kind = unsupported(*header))
        throw OpenError(path, Format(Tr("The BMP picture is of a kind this program cannot read ({0})."), {*kind}));
    const std::uint64_t file_bytes = FileSize(fd);
    const bool runs = header->compression == kRle8 || header->compression == kRle4;
    const std::uint64_t expansion = header->compression == kRle8   ? Expansion::kRle8
                                    : header->compression == kRle4 ? Expansion::kRle4
                                                                   : Expansion::kNone;
    const auto commit = CheckDeclaredSize(path, header->width, header->height, static_cast<int>(header->bits), file_bytes, expansion, options);
    const std::uint64_t stride = (static_cast<std::uint64_t>(header->width) * header->bits + 31) / 32 * 4;
    if (header->data_offset >= file_bytes ||
        (!runs && header->data_offset + stride * static_cast<std::uint64_t>(header->height) > file_bytes))
        throw OpenError::Damaged(path, "BMP: the pixels would lie beyond the file's end");

    const auto palette = read_palette(fd, *header);
    const bool in_order = sink.TakesRowsInOrder();
    if (runs && !in_order) {
        auto picture = std::make_shared<Picture>(header->width, header->height, Picture::Commit::AsWritten);
        std::memset(picture->Data(), 0, picture->Stride() * static_cast<std::size_t>(picture->Height()));
        decode_runs(fd, path, *header, [&](std::int64_t row, std::int64_t x, unsigned index) { picture->Row(row)[x] = palette[index]; });
        keep_profile(fd, *header, file_bytes, *picture);
        return picture;
    }
    if (runs) {
        // The codes come bottom row first, and the reader takes the rows top first: the picture
        // is held as its palette's indices, a byte a pixel, with a bit for each pixel the codes
        // set (the others stay transparent), and goes on through a window of rows.
        const auto width = static_cast<std::size_t>(header->width), height = static_cast<std::size_t>(header->height);
        std::vector<std::uint8_t> indices(width * height), set((width * height + 7) / 8);
        decode_runs(fd, path, *header, [&](std::int64_t row, std::int64_t x, unsigned index) {
            const std::size_t at = static_cast<std::size_t>(row) * width + static_cast<std::size_t>(x);
            indices[at] = static_cast<std::uint8_t>(index);
            set[at / 8] = static_cast<std::uint8_t>(set[at / 8] | 1u << (at % 8));
        });
        const std::int64_t rows_at_once = RowsAtOnce(header->width);
        auto picture = NewArrivingPicture(sink, header->width, header->height, rows_at_once, commit);
        keep_profile(fd, *header, file_bytes, *picture);
        sink.Started(picture);
        for (std::int64_t top = 0; top < header->height; top += rows_at_once) {
            const std::int64_t end = std::min<std::int64_t>(top + rows_at_once, header->height);
            sink.NextRows(top, end);
            for (std::int64_t y = top; y < end; ++y) {
                std::uint32_t* out = picture->Row(y);
                const std::size_t first = static_cast<std::size_t>(y) * width;
                for (std::size_t x = 0; x < width; ++x) {
                    const std::size_t at = first + x;
                    out[x] = set[at / 8] >> (at % 8) & 1 ? palette[indices[at]] : 0;
                }
            }
            sink.RowsFinal(end);
        }
        return picture;
    }
    // A reader that takes the rows in order gets them through a window of rows, and the profile
    // from the first row on.
    const std::size_t rows_per_read = std::max<std::size_t>(1, (in_order ? 256u << 10 : 1u << 20) / stride);
    auto picture = NewArrivingPicture(sink, header->width, header->height, static_cast<std::int64_t>(rows_per_read), commit);
    keep_profile(fd, *header, file_bytes, *picture);
    sink.Started(picture);
    decode_rows(fd, path, *header, palette, *picture, sink, rows_per_read);
    return picture;
}

} // namespace engine
