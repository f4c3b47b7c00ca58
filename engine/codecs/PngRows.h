// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The rows of eight-bit grey, palette, grey and alpha, RGB and RGBA PNG pictures, and of
// sixteen-bit grey, grey and alpha, RGB and RGBA ones, as the program's own PNG reader makes them:
// unfiltered from the filtered bytes of the file's data, and converted into the picture's native
// premultiplied words. Pure functions on rows of bytes, in SSE2 lanes (SSSE3 where the processor
// has it), each checked against the plain definitions in the tests. The conversions of RGB and BGR
// rows serve the TIFF and BMP readers too.

#include <cstddef>
#include <cstdint>

namespace engine {

// Unfilters one row of `bytes` bytes (1, 2, 3, 4, 6 or 8 a pixel): writes into `row` from the filtered bytes
// `in` and the unfiltered row above, `above` (zeros for the first row). Every row may be read and
// written up to 16 bytes past its end. False for a filter type that does not exist.
bool UnfilterPngRow(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row,
                    std::size_t bytes, std::size_t pixel_bytes);

// Sixteen-bit samples (big-endian, as in the file) into eight bits, rounded to the nearest, as
// libpng scales them: `samples` of them from `in` to `out`. May read 15 bytes past the samples'
// end and write 7.
void ScalePngSamples(const std::uint8_t* in, std::uint8_t* out, std::size_t samples);

// Palette indices into the palette's colours (`count` of them, as opaque native words); false at
// an index beyond the palette.
bool ConvertPaletteRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width, const std::uint32_t* colours,
                       std::size_t count);

// Grey bytes into opaque native words.
void ConvertGreyRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width);

// Grey and alpha bytes into premultiplied native words: (v × a + 127) / 255.
void ConvertGreyAlphaRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width);

// Red, green and blue bytes into opaque native words; and blue, green and red bytes (BMP's order).
void ConvertRgbRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width);
void ConvertBgrRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width);

// Red, green, blue and alpha bytes into premultiplied native words: (c × a + 127) / 255.
void ConvertRgbaRow(const std::uint8_t* row, std::uint32_t* out, std::size_t width);

} // namespace engine
