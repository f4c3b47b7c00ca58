// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/PngRows.h"

#include "engine/core/Picture.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace engine {
namespace {

std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

void store32(std::uint8_t* p, std::uint32_t value) { std::memcpy(p, &value, 4); }

// Unfiltering, a pixel's bytes at a time in the low vector lanes (see UnfilterPngRow): four of
// them for pictures of up to four bytes a pixel, eight for those of six and eight (sixteen-bit RGB
// and RGBA). The lanes past a pixel's own bytes hold what the next pixel overwrites.
struct FourLanes {
    static __m128i load(const std::uint8_t* p) { return _mm_cvtsi32_si128(static_cast<int>(load32(p))); }
    static void store(std::uint8_t* p, __m128i lanes) { store32(p, static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes))); }
};
struct EightLanes {
    static __m128i load(const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
    static void store(std::uint8_t* p, __m128i lanes) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lanes); }
};

template <class Lanes>
void unfilter_sub(const std::uint8_t* in, std::uint8_t* row, std::size_t bytes, std::size_t pixel_bytes)
{
    __m128i left = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += pixel_bytes) {
        left = _mm_add_epi8(Lanes::load(in + i), left);
        Lanes::store(row + i, left);
    }
}

void unfilter_up(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        row[i] = static_cast<std::uint8_t>(in[i] + above[i]);
}

// The average of left and up rounded down is the complement of the rounded-up average (pavgb) of
// their complements. So the complement of each pixel is carried to the next: it is that rounded-up
// average less the filtered bytes, two instructions from one pixel to the next.
template <class Lanes>
void unfilter_average(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row, std::size_t bytes,
                      std::size_t pixel_bytes)
{
    const __m128i all_ones = _mm_set1_epi8(-1);
    __m128i not_left = all_ones;
    for (std::size_t i = 0; i < bytes; i += pixel_bytes) {
        const __m128i not_up = _mm_xor_si128(Lanes::load(above + i), all_ones);
        not_left = _mm_sub_epi8(_mm_avg_epu8(not_left, not_up), Lanes::load(in + i));
        Lanes::store(row + i, _mm_xor_si128(not_left, all_ones));
    }
}

__m128i absolute(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Chooses, for each lane, `when_clear` where the mask is clear and `when_set` where it is set.
__m128i choose(__m128i mask, __m128i when_clear, __m128i when_set)
{
    return _mm_or_si128(_mm_andnot_si128(mask, when_clear), _mm_and_si128(mask, when_set));
}

// The Paeth predictor on the pixel's channels at once, in 16-bit lanes. With a the pixel on the
// left, b the one above and c the one above on the left, it chooses a when |b - c| is smallest of
// |b - c|, |a - c| and |a + b - 2c|, else b when |a - c| is no larger than |a + b - 2c|, else c.
// Only a carries from one pixel to the next, so all that does not depend on it is worked out
// aside (the out-of-order processor does so ahead), and the chain from one pixel to the next is
// about seven instructions long: each absolute value is the larger of a difference and its
// negation, both one step from a.
template <class Lanes>
void unfilter_paeth(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row, std::size_t bytes,
                    std::size_t pixel_bytes)
{
    const __m128i low_bytes = _mm_set1_epi16(0xFF);
    const auto widened = [](const std::uint8_t* p) { return _mm_unpacklo_epi8(Lanes::load(p), _mm_setzero_si128()); };
    __m128i left = _mm_setzero_si128(), above_left = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += pixel_bytes) {
        const __m128i up = widened(above + i), filtered = widened(in + i);
        const __m128i up_step = _mm_sub_epi16(up, above_left);                  // b - c
        const __m128i to_left = absolute(up_step);                              // |b - c|
        const __m128i twice_back = _mm_sub_epi16(above_left, up_step);          // 2c - b
        const __m128i twice_forth = _mm_sub_epi16(up_step, above_left);         // b - 2c
        const __m128i with_up = _mm_and_si128(_mm_add_epi16(filtered, up), low_bytes);
        const __m128i with_above_left = _mm_and_si128(_mm_add_epi16(filtered, above_left), low_bytes);

        const __m128i to_up = _mm_max_epi16(_mm_sub_epi16(left, above_left), _mm_sub_epi16(above_left, left));
        const __m128i to_above_left = _mm_max_epi16(_mm_add_epi16(left, twice_forth), _mm_sub_epi16(twice_back, left));
        const __m128i with_left = _mm_and_si128(_mm_add_epi16(filtered, left), low_bytes);
        const __m128i not_left = _mm_cmpgt_epi16(to_left, _mm_min_epi16(to_up, to_above_left));
        const __m128i up_or_above_left = choose(_mm_cmpgt_epi16(to_up, to_above_left), with_up, with_above_left);
        left = choose(not_left, with_left, up_or_above_left);
        above_left = up;
        Lanes::store(row + i, _mm_packus_epi16(left, left));
    }
}

template <class Lanes>
bool unfilter(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row, std::size_t bytes,
              std::size_t pixel_bytes)
{
    switch (filter) {
    case 0: std::memcpy(row, in, bytes); return true;
    case 1: unfilter_sub<Lanes>(in, row, bytes, pixel_bytes); return true;
    case 2: unfilter_up(in, above, row, bytes); return true;
    case 3: unfilter_average<Lanes>(in, above, row, bytes, pixel_bytes); return true;
    case 4: unfilter_paeth<Lanes>(in, above, row, bytes, pixel_bytes); return true;
    default: return false;
    }
}

} // namespace

bool UnfilterPngRow(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row,
                    std::size_t bytes, std::size_t pixel_bytes)
{
    return pixel_bytes <= 4 ? unfilter<FourLanes>(filter, in, above, row, bytes, pixel_bytes)
                            : unfilter<EightLanes>(filter, in, above, row, bytes, pixel_bytes);
}

void ScalePngSamples(const std::uint8_t* in, std::uint8_t* out, std::size_t samples)
{
    // With h and l a sample's high and low bytes, round(v × 255 / 65535) is h, one more when
    // l - h > 128 and one less when l - h < -128.
    const __m128i low_bytes = _mm_set1_epi16(0xFF), bias = _mm_set1_epi16(128), most = _mm_set1_epi16(256);
    for (std::size_t i = 0; i < samples; i += 8) {
        const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i)); // big-endian samples
        const __m128i high = _mm_and_si128(pair, low_bytes), low = _mm_srli_epi16(pair, 8);
        const __m128i step = _mm_add_epi16(_mm_sub_epi16(low, high), bias);
        const __m128i rounded = _mm_add_epi16(_mm_sub_epi16(high, _mm_cmpgt_epi16(step, most)),
                                              _mm_cmplt_epi16(step, _mm_setzero_si128()));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(rounded, rounded));
    }
}

namespace {

// Three bytes a pixel, red, green and blue or blue, green and red, into the picture's native
// words, one pixel at a time and, where the processor has SSSE3 (nearly all that run this
// program), four at a time with one shuffle (never reading past the row).
template <bool kRedFirst>
void convert_three_each(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x, row += 3)
        out[x] = kRedFirst ? 0xFF000000u | std::uint32_t{row[0]} << 16 | std::uint32_t{row[1]} << 8 | row[2]
                           : 0xFF000000u | std::uint32_t{row[2]} << 16 | std::uint32_t{row[1]} << 8 | row[0];
}

template <bool kRedFirst>
__attribute__((target("ssse3"))) void convert_three_by_four(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    // Blue, green, red of each of four pixels into its word's low three bytes; -1 makes a zero.
    const __m128i order = kRedFirst ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                                    : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t x = 0;
    // Sixteen bytes read for twelve: the last four pixels or more one at a time.
    for (; x + 6 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(_mm_shuffle_epi8(pixels, order), opaque));
    }
    convert_three_each<kRedFirst>(row + 3 * x, out + x, width - x);
}

template <bool kRedFirst>
void convert_three(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    static const bool has_shuffle = __builtin_cpu_supports("ssse3");
    if (has_shuffle)
        convert_three_by_four<kRedFirst>(row, out, width);
    else
        convert_three_each<kRedFirst>(row, out, width);
}

} // namespace

bool ConvertPaletteRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width, const std::uint32_t* colours,
                       std::size_t count)
{
    std::uint8_t largest = 0;
    for (std::size_t x = 0; x < width; ++x) {
        largest = std::max(largest, row[x]);
        out[x] = colours[row[x]];
    }
    return largest < count;
}

void ConvertGreyRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x)
        out[x] = 0xFF000000u | 0x010101u * row[x];
}

void ConvertGreyAlphaRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t v = row[2 * x], a = row[2 * x + 1];
        out[x] = PremultipliedPixel(v, v, v, a);
    }
}

void ConvertRgbRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width) { convert_three<true>(row, out, width); }

void ConvertBgrRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width) { convert_three<false>(row, out, width); }

namespace {

// Two pixels' red, green, blue and alpha in 16-bit lanes, premultiplied, as blue, green, red and
// alpha: (c × a + 127) / 255 for each colour, and (a × 255 + 127) / 255 = a for the alpha. The
// division is t × 0x8081 / 2^23, exact for every t below 2^16.
__m128i premultiplied_pair(__m128i pixels)
{
    const __m128i alpha_lanes = _mm_set_epi16(0xFF, 0, 0, 0, 0xFF, 0, 0, 0);
    const __m128i factors = _mm_or_si128(_mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xFF), 0xFF), alpha_lanes);
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(pixels, factors), _mm_set1_epi16(127));
    const __m128i quotient = _mm_srli_epi16(_mm_mulhi_epu16(t, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
    // red and blue change places
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(quotient, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
}


} // namespace

void ConvertRgbaRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
        const __m128i zero = _mm_setzero_si128();
        const __m128i result = _mm_packus_epi16(premultiplied_pair(_mm_unpacklo_epi8(pixels, zero)),
                                                premultiplied_pair(_mm_unpackhi_epi8(pixels, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), result);
    }
    for (; x < width; ++x) {
        const std::uint32_t pixel = load32(row + 4 * x);
        out[x] = PremultipliedPixel(pixel & 0xFF, pixel >> 8 & 0xFF, pixel >> 16 & 0xFF, pixel >> 24);
    }
}

} // namespace engine
