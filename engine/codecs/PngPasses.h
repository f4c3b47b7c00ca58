// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The seven passes of an interlaced PNG picture: where each pass's pixels stand in the picture,
// where its filtered rows lie in the picture's data (the passes' rows one after the other, a
// filter byte before each), how far the rows unfiltered so far have come, and the picture's rows
// put together from the passes'.

#include <array>
#include <cstddef>
#include <cstdint>

namespace engine {

class PngPasses {
public:
    // Where a pass starts and how far apart its pixels are, across and down.
    struct Grid {
        std::uint32_t x0, y0, dx, dy;
    };
    struct Pass {
        Grid grid;
        std::uint32_t width = 0, height = 0; // in pixels and rows; none without pixels
        std::size_t row_bytes = 0;
        std::uint64_t start = 0; // of its rows in the data
    };

    // The passes of a picture `width` × `height` of `pixel_bytes` a pixel.
    PngPasses(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes);

    std::uint64_t DataBytes() const noexcept { return m_data_bytes; }

    // The next pass row to unfilter, in turn, whose filtered bytes lie below `available` in the
    // data: false when there is none yet (or no more). Its pass, its row in that pass and where
    // it starts in the data; Taken then moves on to the next.
    bool Next(std::uint64_t available) const;
    const Pass& CurrentPass() const noexcept { return m_passes[m_pass]; }
    std::uint32_t CurrentRow() const noexcept { return m_pass_rows; }
    std::uint64_t CurrentStart() const noexcept { return CurrentPass().start + std::uint64_t{m_pass_rows} * (CurrentPass().row_bytes + 1); }
    void Taken();
    // How many rows of the picture, from the top, have all their pixels in the rows taken so
    // far. Passes come in order, and every row of the picture has pixels of the last pass or only
    // of those before it: rows 2j and 2j + 1 are complete with row j of the last pass.
    std::int64_t RowsComplete() const;
    bool AllTaken() const noexcept { return m_pass == 7; }

    // Row y at the picture's own depth, from the passes' unfiltered rows held whole in `data` (as
    // the data lies, each row after its filter byte): the last pass's own row for an odd row,
    // otherwise put together in `out` (a row of the picture's bytes).
    const std::uint8_t* Assembled(const std::uint8_t* data, std::uint32_t y, std::uint8_t* out) const;

private:
    std::array<Pass, 7> m_passes{};
    std::uint32_t m_height;
    std::size_t m_pixel_bytes;
    std::uint64_t m_data_bytes = 0;
    std::size_t m_pass = 0;        // the pass being unfiltered (7 when all are)
    std::uint32_t m_pass_rows = 0; // its rows taken so far
};

} // namespace engine
