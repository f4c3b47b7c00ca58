// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffLzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <emmintrin.h>

namespace engine {
namespace {

constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258, kMostCodes = 4096;
// Bytes read past a unit's data: the next 8 bytes of a code (up to 12 bits past the end).
constexpr std::size_t kPadding = 16;

// Sixteen bytes from `from` to `to`, read before they are written.
void copy16(std::uint8_t* to, const std::uint8_t* from)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}

} // namespace

bool DecodeTiffLzw(const std::uint8_t* data, std::size_t data_size, std::uint8_t* out, std::size_t size)
{
    // Old-style LZW starts with a clear code written least significant bit first.
    if (data_size >= 2 && data[0] == 0 && (data[1] & 1))
        return false;
    // Each single byte's string, in a table of its own with room to read sixteen bytes from any.
    static constexpr auto kBytes = [] {
        std::array<std::uint8_t, 256 + 16> bytes{};
        for (unsigned i = 0; i < 256; ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        return bytes;
    }();
    struct Entry {
        const std::uint8_t* at; // where its string was written out
        std::uint32_t length;
    };
    std::array<Entry, kMostCodes> table;
    for (unsigned i = 0; i < 256; ++i)
        table[i] = {kBytes.data() + i, 1};
    // The next code: the eight bytes from the one it starts in; no branch on where it lies.
    const std::uint64_t data_bits = std::uint64_t{data_size} * 8;
    std::uint64_t position = 0;
    auto next_code = [&](unsigned width) {
        std::uint64_t word;
        std::memcpy(&word, data + (position >> 3), 8);
        word = __builtin_bswap64(word) << (position & 7);
        position += width;
        return static_cast<unsigned>(word >> (64 - width));
    };

    unsigned width = 9;
    if (next_code(width) != kClear)
        return false;
    unsigned free_code = kFirst;
    std::uint32_t previous_length = 0; // of the string before, none after a clear code
    std::uint8_t* to = out;
    std::uint8_t* const end = out + size;
    while (to < end) {
        const unsigned code = next_code(width);
        if (position > data_bits)
            return false; // the data ends
        std::uint32_t n;
        if (code < free_code && code != kClear && code != kEnd) [[likely]] {
            n = table[code].length;
            const std::uint8_t* from = table[code].at;
            const auto room = static_cast<std::size_t>(end - to);
            if (n <= 16 && room >= 16) [[likely]] {
                copy16(to, from); // what is copied past the string, the next one writes over
            } else if (n <= room) {
                std::memcpy(to, from, n); // an earlier string, which ends before this one starts
            } else {
                return false;
            }
        } else if (code == kClear) {
            if (previous_length == 0)
                return false;
            free_code = kFirst;
            width = 9;
            previous_length = 0;
            continue;
        } else {
            // The code about to be defined: the string before and its own first byte. Any other
            // is damage, or the end too early.
            if (code != free_code || previous_length == 0)
                return false;
            n = previous_length + 1;
            if (n > static_cast<std::size_t>(end - to))
                return false;
            std::memcpy(to, to - previous_length, previous_length);
            to[previous_length] = to[0];
        }
        if (previous_length) {
            // The new code: the string before and this one's first byte, which follow each other.
            // A table full without a clear code is left to libtiff, which goes on its own way.
            if (free_code == kMostCodes)
                return false;
            table[free_code++] = {to - previous_length, previous_length + 1};
            // One code early, as TIFF's LZW grows its codes.
            if (free_code + 1 >= (1u << width) && width < 12)
                ++width;
        }
        previous_length = n;
        to += n;
    }
    return true;
}

namespace {

// A row of pixels of kSamples samples, summed pixel by pixel with the sums so far in registers
// (named apart: an array of them the compiler keeps in memory, as the row's bytes may be
// anything), so that each pixel waits on no store before it. `row_bytes` is whole pixels.
template <std::size_t kSamples>
void undo_differencing(std::uint8_t* row, std::size_t row_bytes)
{
    static_assert(kSamples >= 1 && kSamples <= 4);
    std::uint8_t a = row[0], b = kSamples > 1 ? row[1] : 0, c = kSamples > 2 ? row[2] : 0, d = kSamples > 3 ? row[3] : 0;
    for (std::size_t i = kSamples; i < row_bytes; i += kSamples) {
        row[i] = a = static_cast<std::uint8_t>(a + row[i]);
        if constexpr (kSamples > 1)
            row[i + 1] = b = static_cast<std::uint8_t>(b + row[i + 1]);
        if constexpr (kSamples > 2)
            row[i + 2] = c = static_cast<std::uint8_t>(c + row[i + 2]);
        if constexpr (kSamples > 3)
            row[i + 3] = d = static_cast<std::uint8_t>(d + row[i + 3]);
    }
}

} // namespace

void UndoHorizontalDifferencing(std::uint8_t* rows, std::size_t row_count, std::size_t row_bytes, std::size_t samples_per_pixel)
{
    for (std::size_t r = 0; r < row_count; ++r) {
        std::uint8_t* row = rows + r * row_bytes;
        if (row_bytes >= samples_per_pixel && row_bytes % samples_per_pixel == 0 && samples_per_pixel <= 4) {
            switch (samples_per_pixel) {
            case 1: undo_differencing<1>(row, row_bytes); continue;
            case 2: undo_differencing<2>(row, row_bytes); continue;
            case 3: undo_differencing<3>(row, row_bytes); continue;
            case 4: undo_differencing<4>(row, row_bytes); continue;
            }
        }
        for (std::size_t i = samples_per_pixel; i < row_bytes; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + row[i - samples_per_pixel]);
    }
}

std::optional<OwnLzw> OwnLzw::For(TIFF* tiff, const Tags& tags)
{
    std::uint16_t predictor = PREDICTOR_NONE, fill_order = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fill_order);
    if (tags.compression != COMPRESSION_LZW || tags.bits != 8 || fill_order != FILLORDER_MSB2LSB ||
        (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) || tags.samples == 0)
        return std::nullopt;
    OwnLzw own;
    own.m_differenced = predictor == PREDICTOR_HORIZONTAL;
    own.m_samples = tags.planar == PLANARCONFIG_SEPARATE ? 1 : tags.samples;
    return own;
}

bool OwnLzw::Read(TIFF* reader, std::uint32_t number, bool tiled, std::uint8_t* out, std::size_t size, std::size_t row_bytes,
                  std::vector<std::uint8_t>& coded) const
{
    const std::uint64_t bytes = TIFFGetStrileByteCount(reader, number);
    // (A count far beyond what the unit could take is damage, which libtiff reports.)
    if (bytes == 0 || bytes > 2 * std::uint64_t{size} + (1u << 16) || row_bytes == 0 || size % row_bytes != 0)
        return false;
    // Only the padding is cleared: the data is read over the rest.
    coded.resize(static_cast<std::size_t>(bytes) + kPadding);
    std::fill(coded.end() - kPadding, coded.end(), 0);
    const auto want = static_cast<tmsize_t>(bytes);
    const tmsize_t read = tiled ? TIFFReadRawTile(reader, number, coded.data(), want) : TIFFReadRawStrip(reader, number, coded.data(), want);
    if (read != want || !DecodeTiffLzw(coded.data(), static_cast<std::size_t>(bytes), out, size))
        return false;
    if (m_differenced)
        UndoHorizontalDifferencing(out, size / row_bytes, row_bytes, m_samples);
#ifdef KORVANTILE_FUZZING
    // Under the fuzzer, every unit decoded here is decoded by libtiff too, and must be the same.
    std::vector<std::uint8_t> theirs(size);
    const auto wanted = static_cast<tmsize_t>(size);
    const tmsize_t got = tiled ? TIFFReadEncodedTile(reader, number, theirs.data(), wanted) : TIFFReadEncodedStrip(reader, number, theirs.data(), wanted);
    if (got != wanted || std::memcmp(theirs.data(), out, size) != 0)
        __builtin_trap();
#endif
    return true;
}

} // namespace engine
