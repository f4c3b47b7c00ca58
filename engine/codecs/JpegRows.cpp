// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegRows.h"

#include <emmintrin.h>

namespace engine {
namespace {

std::uint32_t flattened(std::uint32_t pixel)
{
    // Premultiplied colour over white: colour + (255 - alpha) on every channel.
    const std::uint32_t cover = 255 - (pixel >> 24);
    const std::uint32_t spread = cover << 16 | cover << 8 | cover;
    return 0xFF000000u | ((pixel & 0x00FFFFFFu) + spread);
}

// The grey of each pixel, once flattened: its low byte, as flattened() gives it. Sixteen at a
// time in SSE2 lanes (the grey picture's one pass over its pixels beside libjpeg's).
void flattened_grey(const std::uint32_t* row, std::uint8_t* out, std::size_t width)
{
    const __m128i low = _mm_set1_epi32(0xFF);
    auto four = [&](std::size_t at) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
        const __m128i cover = _mm_sub_epi32(low, _mm_srli_epi32(pixels, 24));
        return _mm_and_si128(_mm_add_epi32(_mm_and_si128(pixels, low), cover), low);
    };
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i first = _mm_packs_epi32(four(x), four(x + 4));
        const __m128i second = _mm_packs_epi32(four(x + 8), four(x + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(first, second));
    }
    for (; x < width; ++x)
        out[x] = static_cast<std::uint8_t>(flattened(row[x]) & 0xFF);
}

// Flattening onto white adds the same amount to every channel of a premultiplied pixel, without
// carry (colour never exceeds alpha), so a pixel is grey once flattened exactly when it is grey now.
bool has_colour(const std::uint32_t* row, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t pixel = row[x];
        if (((pixel >> 16) ^ (pixel >> 8)) & 0xFF || ((pixel >> 8) ^ pixel) & 0xFF)
            return true;
    }
    return false;
}

JpegContent inspect(const Picture& picture)
{
    // One branch-free pass over the pixels (rows are contiguous), so that the common opaque
    // colour picture costs little beside the encoding.
    const std::uint32_t* pixels = picture.Row(0);
    const auto count = static_cast<std::size_t>(picture.Width() * picture.Height());
    std::uint32_t all_alpha = 0xFFFFFFFFu;
    std::uint32_t colour = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pixel = pixels[i];
        all_alpha &= pixel;
        colour |= ((pixel >> 16) ^ (pixel >> 8)) | ((pixel >> 8) ^ pixel);
    }
    return JpegContent{(colour & 0xFF) == 0, all_alpha >> 24 != 0xFF};
}

} // namespace

std::optional<JpegContent> InspectForJpeg(const Picture& picture, RowSource& source, std::vector<std::uint8_t>& grey_rows)
{
    if (source.Whole())
        return source.Cancelled() ? std::nullopt : std::optional(inspect(picture));
    std::int64_t ready = source.WaitForRows(1);
    if (ready == 0)
        return std::nullopt;
    // Looked at once a row is there, as the colour profile is (see RowSink::Started).
    if (picture.GreyThroughout())
        return JpegContent{true, false};
    const auto width = static_cast<std::size_t>(picture.Width());
    for (std::int64_t y = 0; y < picture.Height(); ++y) {
        if (y >= ready && (ready = source.WaitForRows(y + 1)) == 0)
            return std::nullopt;
        const std::uint32_t* row = picture.Row(y);
        if (has_colour(row, width))
            return JpegContent{false, true};
        if (picture.HoldsEveryRow())
            continue;
        grey_rows.resize(grey_rows.size() + width);
        flattened_grey(row, grey_rows.data() + grey_rows.size() - width, width);
        source.RowsTaken(y + 1);
    }
    return picture.HoldsEveryRow() ? inspect(picture) : JpegContent{true, false};
}

const std::uint8_t* RowForJpeg(const Picture& picture, std::int64_t y, const JpegContent& content,
                              const std::vector<std::uint8_t>& grey_rows, std::vector<std::uint8_t>& out)
{
    const auto width = static_cast<std::size_t>(picture.Width());
    if (static_cast<std::size_t>(y) < grey_rows.size() / width) {
        const std::uint8_t* grey = grey_rows.data() + static_cast<std::size_t>(y) * width;
        if (content.grey)
            return grey;
        auto* pixels = reinterpret_cast<std::uint32_t*>(out.data());
        for (std::size_t x = 0; x < width; ++x)
            pixels[x] = 0xFF000000u | 0x010101u * grey[x];
        return out.data();
    }
    const std::uint32_t* row = picture.Row(y);
    auto opaque = [&] {
        std::uint32_t all_alpha = 0xFFFFFFFFu;
        for (std::size_t x = 0; x < width; ++x)
            all_alpha &= row[x];
        return all_alpha >> 24 == 0xFF;
    };
    // An opaque colour row, even in a picture with transparency elsewhere, is read as it is.
    if (!content.grey && (!content.transparent || opaque()))
        return reinterpret_cast<const std::uint8_t*>(row);
    if (content.grey) {
        flattened_grey(row, out.data(), width);
    } else {
        auto* pixels = reinterpret_cast<std::uint32_t*>(out.data());
        for (std::size_t x = 0; x < width; ++x)
            pixels[x] = flattened(row[x]);
    }
    return out.data();
}

} // namespace engine
