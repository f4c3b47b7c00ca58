// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TIFF's LZW data decoded by the program itself, about twice as fast as libtiff's decoder: codes
// of 9 to 12 bits, most significant bit first, each code one bit wider a code early (as TIFF
// writers and libtiff have it). Every code's string was written out before, so each code is one
// copy from there; the table holds only where, and how long. Data of any kind this decoder does
// not take the way libtiff does is left to libtiff, which then decodes it or says what is wrong.

#include "engine/codecs/TiffTags.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace engine {

// Decodes a strip's or a tile's data, which must be followed by 8 bytes that can be read, into
// exactly `size` bytes: true once they are filled (what follows is not looked at, as libtiff
// does not). False for data left to libtiff: old-style LZW (least significant bit first), data
// that does not start with a clear code, a code not yet in the table, a table full without a
// clear code, the end-of-information code or the end of the data before the bytes are filled,
// or a string past them.
bool DecodeTiffLzw(const std::uint8_t* data, std::size_t data_size, std::uint8_t* out, std::size_t size);

// Undoes the horizontal differencing of eight-bit samples (TIFF's predictor 2): `rows` rows of
// `row_bytes` bytes, each sample from the one `samples_per_pixel` before it.
void UndoHorizontalDifferencing(std::uint8_t* rows, std::size_t row_count, std::size_t row_bytes, std::size_t samples_per_pixel);

// The strips or tiles of a picture whose LZW data the program decodes itself.
class OwnLzw {
public:
    // Nothing when the picture's data is of a kind left to libtiff: not LZW, samples of other
    // than eight bits, bits filled least significant first, or a predictor other than none or
    // horizontal differencing.
    static std::optional<OwnLzw> For(TIFF* tiff, const Tags& tags);

    // Unit `number` (a strip, or a tile when `tiled`) of `reader`'s file into exactly `size`
    // bytes, rows of `row_bytes`: true once done, its differencing undone; false, having said
    // nothing, where the unit is left to libtiff (see DecodeTiffLzw). `coded` holds its data.
    bool Read(TIFF* reader, std::uint32_t number, bool tiled, std::uint8_t* out, std::size_t size, std::size_t row_bytes,
              std::vector<std::uint8_t>& coded) const;

private:
    bool m_differenced = false;
    std::size_t m_samples = 1;
};

} // namespace engine
