// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/PngPasses.h"

#include <algorithm>
#include <cstring>

namespace engine {
namespace {

// Lays out the seven interlace passes one after the other in the inflated data and walks their
// rows in that order. The constructor works out each pass's size and start. The caller then
// alternates Next, which tests whether the current row's bytes have arrived, with Taken, which
// steps past it. RowsComplete turns that position into finished picture rows, which Assembled
// gathers from the unfiltered passes.
constexpr PngPasses::Grid kGrids[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Puts `count` pixels of N bytes, one after the other in `from`, at x0, x0 + dx, ... in `row`.
template <std::size_t N>
void spread(const std::uint8_t* from, std::uint8_t* row, std::size_t count, std::size_t x0, std::size_t dx)
{
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(row + (x0 + i * dx) * N, from + i * N, N);
}

void spread_pixels(const std::uint8_t* from, std::uint8_t* row, std::size_t count, std::size_t x0, std::size_t dx,
                   std::size_t pixel_bytes)
{
    switch (pixel_bytes) {
    case 1: spread<1>(from, row, count, x0, dx); break;
    case 2: spread<2>(from, row, count, x0, dx); break;
    case 3: spread<3>(from, row, count, x0, dx); break;
    case 4: spread<4>(from, row, count, x0, dx); break;
    case 6: spread<6>(from, row, count, x0, dx); break;
    default: spread<8>(from, row, count, x0, dx); break;
    }
}

} // namespace

PngPasses::PngPasses(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes)
    : m_height(height), m_pixel_bytes(pixel_bytes)
{
    // A pass without pixels has no rows.
    for (std::size_t p = 0; p < 7; ++p) {
        const Grid& grid = kGrids[p];
        Pass& pass = m_passes[p];
        pass.grid = grid;
        // Rounds up, so a partial last step still counts: in a picture 5 wide, the pass with x0 =
        // 1 and dx = 2 gets (5 - 1 + 1) / 2 = 2 pixels, columns 1 and 3. The test before it keeps
        // the unsigned subtraction from wrapping.
        pass.width = width > grid.x0 ? (width - grid.x0 + grid.dx - 1) / grid.dx : 0;
        pass.height = pass.width && height > grid.y0 ? (height - grid.y0 + grid.dy - 1) / grid.dy : 0;
        pass.row_bytes = pixel_bytes * pass.width;
        pass.start = m_data_bytes;
        m_data_bytes += (pass.row_bytes + 1) * std::uint64_t{pass.height};
    }
    m_pass = 0;
    while (m_pass < 7 && m_passes[m_pass].height == 0)
        ++m_pass;
}

bool PngPasses::Next(std::uint64_t available) const
{
    // The pass is tested first because CurrentStart would index past the seven passes once all are
    // taken.
    return m_pass < 7 && CurrentStart() + CurrentPass().row_bytes + 1 <= available;
}

void PngPasses::Taken()
{
    if (++m_pass_rows < m_passes[m_pass].height)
        return;
    m_pass_rows = 0;
    // Empty passes must be stepped over, as in the constructor: a picture of one pixel goes from
    // pass 0 straight to 7.
    do
        ++m_pass;
    while (m_pass < 7 && m_passes[m_pass].height == 0);
}

std::int64_t PngPasses::RowsComplete() const
{
    // The + 1 is the even row below the last odd one, already filled by earlier passes: with one
    // row of the last pass taken, rows 0 to 2 are complete.
    return m_pass == 7 ? m_height : m_pass == 6 ? std::min<std::int64_t>(2 * std::int64_t{m_pass_rows} + 1, m_height) : 0;
}

const std::uint8_t* PngPasses::Assembled(const std::uint8_t* data, std::uint32_t y, std::uint8_t* out) const
{
    const auto row_of = [&](std::size_t p) {
        const Pass& pass = m_passes[p];
        return data + pass.start + std::uint64_t{(y - pass.grid.y0) / pass.grid.dy} * (pass.row_bytes + 1) + 1;
    };
    if (y % 2 == 1)
        return row_of(6); // the last pass has every pixel of the odd rows
    // Each y0 is less than its dy, so a match also means y >= y0, as row_of needs. Row 4, for
    // example, takes columns 0 and 4 from pass 2, 2 and 6 from pass 3, and the odd ones from pass
    // 5.
    for (std::size_t p = 0; p < 6; ++p)
        if (m_passes[p].height && y % m_passes[p].grid.dy == m_passes[p].grid.y0)
            spread_pixels(row_of(p), out, m_passes[p].width, m_passes[p].grid.x0, m_passes[p].grid.dx, m_pixel_bytes);
    return out;
}

} // namespace engine
