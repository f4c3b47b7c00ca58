// SPDX-License-Identifier: GPL-3.0-or-later
// Files built byte by byte, where the fault is in the bytes: PNG chunks and streams, headers that
// declare more than their files hold, TIFF structures with metadata, PNG text; and the seed
// corpus of every variant.
#include "tests/support/Fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace test {
namespace {

// Assembles image files in memory as byte vectors, and writes sets of them to a folder for tests
// to read back. PNG files are joined from PngChunk results behind a signature, with pixel rows
// filtered first and then deflated into IDAT chunks. BMP and TIFF files are laid out from computed
// offsets, so their headers and directories must agree with the order in which the bytes are
// appended. WriteMetadataVariants and WriteEveryVariant combine these builders and return the
// paths they wrote.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

namespace {

// PNG stores its integers with the high byte first, the reverse of put_le: 300 becomes 00 00 01
// 2C.
void append_big_endian32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Gives the signature and the IHDR chunk, 33 bytes in all, for a picture of 8 bits a channel
// without interlacing. The size goes in as given and is not compared with any pixel data, which
// lets PngDeclaring state whatever it likes.
std::vector<std::uint8_t> png_start(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type)
{
    std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    append_big_endian32(header, width);
    append_big_endian32(header, height);
    header.insert(header.end(), {8, colour_type, 0, 0, 0});
    const auto chunk = PngChunk("IHDR", header);
    file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

} // namespace

// The length field counts the data alone, while the checksum covers the type and the data. Exactly
// four characters of type are read, so it must hold at least that many.
std::vector<std::uint8_t> PngChunk(const char* type, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> chunk;
    append_big_endian32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    // Starting at offset 4 skips the length field, and the extra 4 in the count takes in the type.
    append_big_endian32(chunk, static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(data.size() + 4))));
    return chunk;
}

void AddPngExifOrientation(const std::string& path, int orientation)
{
    // A little-endian TIFF header and one directory of one entry, Orientation (a SHORT).
    const std::vector<std::uint8_t> exif{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                         static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
    auto file = ReadFile(path);
    const auto chunk = PngChunk("eXIf", exif);
    // The signature takes 8 bytes and IHDR 25 (length 4, type 4, data 13, checksum 4), so the new
    // chunk lands right after IHDR and before the pixel data. The file must already begin with
    // those two parts.
    file.insert(file.begin() + 8 + 25, chunk.begin(), chunk.end());
    WriteFile(path, file);
}

// Puts a filter byte before each row and replaces the row's bytes with their differences from a
// prediction. The filters are used in turn, so {0, 4} gives even rows filter 0 and odd rows filter
// 4. The list must not be empty, and the rows must all have the same length, since each byte is
// compared with the one above it.
std::vector<std::uint8_t> FilteredPngRows(const std::vector<std::vector<std::uint8_t>>& rows, std::size_t pixel_bytes,
                                          const std::vector<int>& filters)
{
    std::vector<std::uint8_t> data;
    // The first row has nothing above it, and PNG treats that missing row as zeros.
    const std::vector<std::uint8_t> zeros(rows.empty() ? 0 : rows.front().size());
    for (std::size_t y = 0; y < rows.size(); ++y) {
        const std::vector<std::uint8_t> &row = rows[y], &above = y ? rows[y - 1] : zeros;
        const int filter = filters[y % filters.size()];
        data.push_back(static_cast<std::uint8_t>(filter));
        for (std::size_t i = 0; i < row.size(); ++i) {
            // The neighbours are the same channel of the pixel to the left (a), the byte above (b)
            // and the one above to the left (c). In the first pixel of a row a and c count as
            // zero. All come from the unfiltered rows, because a decoder predicts from bytes it
            // has already restored.
            const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0, b = above[i],
                      c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
            // Paeth's predictor takes the neighbour nearest to a + b - c, with ties going to a,
            // then b. For a = 10, b = 20 and c = 12, p is 18 and the distances are 8, 2 and 6, so
            // b is chosen.
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int predicted = filter == 1   ? a
                                  : filter == 2 ? b
                                  : filter == 3 ? (a + b) / 2
                                  : filter == 4 ? (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)
                                                : 0;
            // The difference wraps modulo 256, and the decoder's addition wraps back: 5 predicted
            // as 10 is stored as 251.
            data.push_back(static_cast<std::uint8_t>(row[i] - predicted));
        }
    }
    return data;
}

// Without alpha only the first three bytes of each source pixel are copied, so the rows match
// colour type 2; with alpha all four are, for colour type 6. PngFile must be given the same alpha
// flag as this call.
std::vector<std::uint8_t> FilteredPngData(const Rgba& source, bool alpha, const std::vector<int>& filters)
{
    const std::size_t pixel_bytes = alpha ? 4 : 3, row_bytes = pixel_bytes * static_cast<std::size_t>(source.width);
    std::vector<std::vector<std::uint8_t>> rows(static_cast<std::size_t>(source.height), std::vector<std::uint8_t>(row_bytes));
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x)
            std::memcpy(&rows[static_cast<std::size_t>(y)][pixel_bytes * static_cast<std::size_t>(x)], source.at(x, y), pixel_bytes);
    return FilteredPngRows(rows, pixel_bytes, filters);
}

// Expects rows that are already filtered, as FilteredPngData returns them. The rows form one zlib
// stream that is cut into IDAT chunks of at most idat_bytes: a stream of 600 bytes cut at 256
// gives chunks of 256, 256 and 88. A value of zero would never advance the loop.
std::vector<std::uint8_t> PngFile(const Rgba& source, bool alpha, const std::vector<std::uint8_t>& data,
                                  std::size_t idat_bytes)
{
    auto file = png_start(static_cast<std::uint32_t>(source.width), static_cast<std::uint32_t>(source.height), alpha ? 6 : 2);
    // This is the worst-case size, used to allocate the stream. compress2 then lowers size to the
    // bytes really written, which is why the loop below stops at size and not at the end of the
    // vector.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> stream(size);
    compress2(stream.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    for (std::size_t at = 0; at < size; at += idat_bytes) {
        const auto chunk = PngChunk("IDAT", {stream.begin() + static_cast<long>(at),
                                             stream.begin() + static_cast<long>(std::min<std::size_t>(size, at + idat_bytes))});
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    const auto end = PngChunk("IEND", {});
    file.insert(file.end(), end.begin(), end.end());
    return file;
}

// The IDAT data is the same eight bytes whatever the size declared. At 20000 by 20000 in RGB the
// rows would need about 1.2 GB, yet the whole file is 65 bytes: 33 of signature and IHDR, 20 of
// IDAT and 12 of IEND.
std::vector<std::uint8_t> PngDeclaring(std::uint32_t width, std::uint32_t height)
{
    auto file = png_start(width, height, 2);
    for (const auto& chunk : {PngChunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}), PngChunk("IEND", {})})
        file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

// Unlike PngDeclaring, this holds all the rows it declares. One row buffer is fed to deflate again
// and again, so memory grows with the compressed size and not with the picture. A width of 10
// gives rows of 3 bytes: the filter byte and two bytes of pixels.
std::vector<std::uint8_t> BlackPng(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    append_big_endian32(header, width);
    append_big_endian32(header, height);
    header.insert(header.end(), {1, 0, 0, 0, 0}); // one bit a pixel, grey
    // Row after row of a filter byte and zeros, deflated as they are made.
    const std::vector<std::uint8_t> row(1 + (std::size_t{width} + 7) / 8, 0);
    // Value initialisation leaves the allocator hooks null, which makes zlib use its default ones.
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    std::vector<std::uint8_t> data, out(1 << 16);
    // The loop runs one pass more than there are rows. That last pass, with y equal to height,
    // supplies no input and asks deflate to finish the stream.
    for (std::uint32_t y = 0; y <= height; ++y) {
        stream.next_in = const_cast<Bytef*>(row.data());
        stream.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
        // A completely filled output buffer may mean that deflate has more to give, so it is
        // called again until some room is left. Only then has it taken the whole row, or written
        // the end of the stream on the last pass.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, y < height ? Z_NO_FLUSH : Z_FINISH);
            data.insert(data.end(), out.data(), stream.next_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    for (const auto& chunk : {PngChunk("IHDR", header), PngChunk("IDAT", data), PngChunk("IEND", {})})
        file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

// The four data bytes stay the same for any size and any compression, so with compression 0 they
// are simply far too few uncompressed pixels.
std::vector<std::uint8_t> BmpDeclaring(std::int32_t width, std::int32_t height, int compression)
{
    return BmpWithData(width, height, compression, {255, 1, 0, 1}); // one run of 255, then the end-of-bitmap code
}

// Writes a 14-byte file header, a 40-byte info header, a palette for the run-length modes, and
// then the data untouched. Size and data are not checked against each other. A negative height
// keeps its bit pattern through the cast, and BMP reads it as rows stored from the top down.
std::vector<std::uint8_t> BmpWithData(std::int32_t width, std::int32_t height, int compression, const std::vector<std::uint8_t>& data)
{
    const bool rle = compression == 1 || compression == 2;
    const std::uint32_t palette_bytes = rle ? 2 * 4 : 0;
    std::vector<std::uint8_t> file{'B', 'M'};
    // With compression 1 and four bytes of data the file size is 54 + 8 + 4 = 66, and the pixel
    // offset written below is 62.
    put_le(file, 54 + palette_bytes + static_cast<std::uint32_t>(data.size()), 4);
    put_le(file, 0, 4);
    put_le(file, 54 + palette_bytes, 4);
    put_le(file, 40, 4);
    put_le(file, static_cast<std::uint32_t>(width), 4);
    put_le(file, static_cast<std::uint32_t>(height), 4);
    put_le(file, 1, 2);
    // The depth follows from the compression: 8 bits for mode 1, 4 bits for mode 2, and 24 bits
    // without a palette for anything else.
    put_le(file, compression == 1 ? 8 : compression == 2 ? 4 : 24, 2);
    put_le(file, static_cast<std::uint32_t>(compression), 4);
    put_le(file, 0, 4);
    put_le(file, 2835, 4);
    put_le(file, 2835, 4);
    put_le(file, rle ? 2 : 0, 4);
    put_le(file, 0, 4);
    // These two entries, black and white, are the 8 palette bytes already counted in the file size
    // and pixel offset, and they match the 2 colours stated in the header.
    if (rle)
        file.insert(file.end(), {0, 0, 0, 0, 255, 255, 255, 0});
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// Each row is a strip of its own, and all the strip offsets point to the same 64 bytes, so a small
// file claims a large picture. At 3000 by 3000 the file is 24186 bytes for nine million pixels.
// Height should be at least 2, because TIFF keeps a single LONG in the entry itself and not at an
// offset.
std::vector<std::uint8_t> TiffStripsSharingOneBlock(std::uint32_t width, std::uint32_t height)
{
    // Little-endian classic TIFF: header, the shared block, the two strip arrays, then the IFD.
    std::vector<std::uint8_t> file{'I', 'I', 42, 0};
    constexpr std::uint32_t kBlockAt = 8, kBlockBytes = 64;
    // These positions must follow the order in which the parts are appended below. For a height of
    // 3000 the offsets start at 72, the counts at 12072 and the directory at 24072.
    const std::uint32_t offsets_at = kBlockAt + kBlockBytes, counts_at = offsets_at + 4 * height;
    const std::uint32_t ifd_at = counts_at + 4 * height;
    put_le(file, ifd_at, 4);
    file.insert(file.end(), kBlockBytes, 0x80); // an LZW clear code, then whatever follows
    for (std::uint32_t i = 0; i < height; ++i)
        put_le(file, kBlockAt, 4);
    for (std::uint32_t i = 0; i < height; ++i)
        put_le(file, kBlockBytes, 4);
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
        put_le(file, value, 4);
    }
    put_le(file, 0, 4);
    return file;
}

// Places the leading bytes at offset 8, then all directories, then the values too long for their
// entries. At least one directory is needed, and the header points to the first. Others are
// reached only through a field that names their index, since the link to a next directory stays
// zero. The directories are taken by value because they are sorted here.
std::vector<std::uint8_t> TiffStructure(std::vector<std::vector<TiffField>> directories, const std::vector<std::uint8_t>& leading)
{
    std::vector<std::uint8_t> out{'I', 'I', 42, 0, 0, 0, 0, 0};
    out.insert(out.end(), leading.begin(), leading.end());
    // TIFF wants directories to begin on an even offset.
    if (out.size() % 2)
        out.push_back(0);
    std::vector<std::uint32_t> offsets;
    std::size_t at = out.size();
    // All directory positions are settled before any entry is written, because a field may point
    // to a directory that comes later. A directory of 3 fields takes 2 + 36 + 4 = 42 bytes.
    // Sorting moves fields only within a directory, so the directory indices stay valid.
    for (auto& fields : directories) {
        std::sort(fields.begin(), fields.end(), [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
        offsets.push_back(static_cast<std::uint32_t>(at));
        at += 2 + 12 * fields.size() + 4;
    }
    auto put = [](std::vector<std::uint8_t>& to, std::size_t where, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            to[where + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(out, 4, offsets[0], 4);
    std::vector<std::uint8_t> data;
    // The new bytes are zero, which supplies the empty next-directory links and the padding of
    // short values.
    out.resize(at);
    for (std::size_t d = 0; d < directories.size(); ++d) {
        std::size_t entry = offsets[d];
        put(out, entry, static_cast<std::uint32_t>(directories[d].size()), 2);
        entry += 2;
        for (const TiffField& field : directories[d]) {
            put(out, entry, field.tag, 2);
            put(out, entry + 2, field.type, 2);
            put(out, entry + 4, field.count, 4);
            // A directory index takes precedence over the field's value and is replaced by that
            // directory's file offset. It must be a valid index into the directories passed in.
            if (field.directory >= 0) {
                put(out, entry + 8, offsets[static_cast<std::size_t>(field.directory)], 4);
            } else if (field.value.size() <= 4) {
                std::copy(field.value.begin(), field.value.end(), out.begin() + static_cast<std::ptrdiff_t>(entry + 8));
            } else {
                // Long values are gathered separately and appended after the last directory, so
                // their offsets count from at. Padding each to an even length keeps the next
                // offset even.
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
    uLongf size = compressBound(text.size());
    std::vector<std::uint8_t> out(size);
    compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

// The terminating zero counts as part of the value: "N" has a count of 2 and still fits inside its
// entry.
TiffField ascii(std::uint16_t tag, const std::string& text)
{
    auto value = bytes_of(text);
    value.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(value.size()), value};
}

// The parts alternate numerator and denominator, so their number must be even: {1, 250} is one
// value of 8 bytes, 1/250.
TiffField rationals(std::uint16_t tag, const std::vector<std::uint32_t>& parts)
{
    std::vector<std::uint8_t> value;
    for (const std::uint32_t part : parts)
        for (int i = 0; i < 4; ++i)
            value.push_back(static_cast<std::uint8_t>(part >> (8 * i)));
    return {tag, 5, static_cast<std::uint32_t>(parts.size() / 2), value};
}

// The two spare zeros fill the entry's four value bytes, while the count stays 1.
TiffField short_value(std::uint16_t tag, std::uint16_t value)
{
    return {tag, 3, 1, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), 0, 0}};
}

} // namespace

std::vector<std::uint8_t> PngTextChunk(const std::string& keyword, const std::string& text, bool compress)
{
    auto data = bytes_of(keyword);
    data.push_back(0);
    if (!compress) {
        data.insert(data.end(), text.begin(), text.end());
        return PngChunk("tEXt", data);
    }
    // This zero is the compression method (deflate), not a second terminator for the keyword.
    data.push_back(0);
    const auto packed = deflated(text);
    data.insert(data.end(), packed.begin(), packed.end());
    return PngChunk("zTXt", data);
}

std::vector<std::uint8_t> PngInternationalTextChunk(const std::string& keyword, const std::string& text, bool compress)
{
    auto data = bytes_of(keyword);
    // These five bytes are the keyword's terminator, the compression flag, the compression method,
    // and the terminators of an empty language tag and an empty translated keyword.
    data.insert(data.end(), {0, static_cast<std::uint8_t>(compress ? 1 : 0), 0, 0, 0});
    const auto body = compress ? deflated(text) : bytes_of(text);
    data.insert(data.end(), body.begin(), body.end());
    return PngChunk("iTXt", data);
}

// The layout is the name, the profile's length in decimal bytes, and then hex digits with 36 bytes
// to a line. A line break falls before byte 0 too, which separates the length from the digits.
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

// Each item must be a complete chunk, as PngChunk returns it. Advancing the position by each
// chunk's size keeps them in the order given, all between IHDR and the pixel data.
std::vector<std::uint8_t> PngWithChunks(const Rgba& source, const std::vector<std::vector<std::uint8_t>>& chunks)
{
    auto file = PngFile(source, false, FilteredPngData(source, false, {0}));
    std::size_t at = 8 + 25; // signature and IHDR
    for (const auto& chunk : chunks) {
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
        at += chunk.size();
    }
    return file;
}

// The first directory points to the second through tag 34665 (Exif) and to the third through 34853
// (GPS). The indices 1 and 2 hold only while the three keep this order. The GPS positions are
// degrees, minutes and seconds, with 2988/100 standing for 29.88 seconds.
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

// The orientation of 6 agrees with tag 274 in CameraDirectories, so both sources describe the same
// rotation.
std::string SmallXmpPacket()
{
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
           "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
           "xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'>"
           "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Tower</rdf:li></rdf:Alt></dc:title>"
           "<tiff:Orientation>6</tiff:Orientation></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// Each dataset is a marker, record number 2, the dataset number, a two-byte length and the text.
// The high length byte is fixed at zero, so a text may have at most 255 bytes. "Boats at dawn" has
// 13 and begins 1C 02 78 00 0D.
std::vector<std::uint8_t> IptcDatasets()
{
    std::vector<std::uint8_t> out;
    for (const auto& [dataset, text] : {std::pair{120, std::string("Boats at dawn")}, {80, std::string("Grace")}}) {
        out.insert(out.end(), {0x1C, 2, static_cast<std::uint8_t>(dataset), 0, static_cast<std::uint8_t>(text.size())});
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

std::vector<std::string> WriteMetadataVariants(const std::string& folder)
{
    const Rgba source = Gradient(9, 7);
    const std::vector<std::string> paths{folder + "/metadata-exif.png", folder + "/metadata-text.png",
                                         folder + "/metadata-camera.tiff"};
    auto exif = TiffStructure(CameraDirectories());
    WriteFile(paths[0], PngWithChunks(source, {PngChunk("eXIf", exif)}));
    // An eXIf chunk holds the bare TIFF structure, while the raw text profile carries this
    // six-byte prefix. It must therefore be added only after the first file has been written.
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
    // The strip offset of 8 is where TiffStructure puts its leading bytes, and the count of 4 is 2
    // × 2 pixels of one byte. The order of the tags here does not matter, since TiffStructure
    // sorts them.
    for (const TiffField& field : {short_value(256, 2), short_value(257, 2), short_value(258, 8), short_value(262, 1),
                                   TiffField{273, 4, 1, {8, 0, 0, 0}}, short_value(277, 1), short_value(278, 2),
                                   TiffField{279, 4, 1, {4, 0, 0, 0}}, TiffField{700, 1, static_cast<std::uint32_t>(xmp.size()), xmp},
                                   TiffField{33723, 7, static_cast<std::uint32_t>(iptc.size()), iptc}})
        directories[0].push_back(field);
    WriteFile(paths[2], TiffStructure(directories, {0x10, 0x80, 0xC0, 0xF0}));
    return paths;
}

std::vector<std::string> WriteEveryVariant(const std::string& folder)
{
    const Rgba source = Gradient(37, 23, true);
    std::vector<std::string> paths;
    // Records each path as it is built, so the returned list follows the order of writing.
    auto path_for = [&](const std::string& kind, const char* name, const char* extension) {
        std::string file = folder + "/" + kind + "-" + name + extension;
        // Only the part after the folder is changed, so a folder with spaces in its name still
        // works.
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
    WriteTiffPages(path_for("tiff", "pages", ".tiff"), {{"rgb", 9, 7}, {"thumbnail", 3, 2}, {"grey", 5, 11}, {"palette", 6, 4}});
    WriteFile(path_for("hostile", "png", ".png"), PngDeclaring(20000, 20000));
    for (const bool alpha : {false, true}) {
        // every filter, row after row, as the program's own PNG reader takes them
        const Rgba filtered = Gradient(19, 11, alpha);
        WriteFile(path_for("filters", alpha ? "rgba" : "rgb", ".png"),
                  PngFile(filtered, alpha, FilteredPngData(filtered, alpha, {0, 1, 2, 3, 4}), 256));
    }
    // more data than the program's own PNG reader holds at once when a picture's rows are taken
    // as they arrive (in the fuzzing build)
    const Rgba tall = Gradient(160, 120, true);
    WriteFile(path_for("filters", "tall", ".png"), PngFile(tall, true, FilteredPngData(tall, true, {0, 1, 2, 3, 4}), 8192));
    WriteFile(path_for("hostile", "bmp", ".bmp"), BmpDeclaring(20000, 20000, 0));
    WriteFile(path_for("hostile", "bmp-rle", ".bmp"), BmpDeclaring(20000, -20000, 1));
    WriteFile(path_for("hostile", "tiff-strips", ".tiff"), TiffStripsSharingOneBlock(3000, 3000));
    return paths;
}

} // namespace test
