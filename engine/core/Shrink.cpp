// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/Shrink.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace engine {

PictureSize FittedSize(std::int64_t width, std::int64_t height, PictureSize box)
{
    if ((width <= box.width && height <= box.height) || box.width <= 0 || box.height <= 0)
        return {width, height};
    // The side that fills the box is the box's; the other follows, rounded to the nearest pixel
    // (computed in whole numbers: the pictures' sides are far below 2^31).
    if (width * box.height >= height * box.width)
        return {box.width, std::max<std::int64_t>(1, (2 * height * box.width + width) / (2 * width))};
    return {std::max<std::int64_t>(1, (2 * width * box.height + height) / (2 * height)), box.height};
}

// Positions along a side are counted in units that make both pictures' pixels whole: a pixel of
// the larger picture (`from` pixels) is `to` units long, one of the smaller is `from` units, so
// pixel x of the larger begins at x · to and falls into pixel x · to / from of the smaller, and
// reaches into the next one when it ends beyond that one's end.
RowShrinker::RowShrinker(std::int64_t width, std::int64_t height, PictureSize to)
    : m_width(width), m_height(height), m_out_width(to.width), m_out_height(to.height),
      m_across(static_cast<std::size_t>(to.width) + 1), m_this_row(static_cast<std::size_t>(to.width) + 1),
      m_next_row(static_cast<std::size_t>(to.width) + 1),
      // Every pixel of the smaller picture gathers (width / to.width) · (height / to.height)
      // pixels' worth of the larger.
      m_scale(static_cast<float>(static_cast<double>(to.width) * static_cast<double>(to.height) /
                                 (static_cast<double>(width) * static_cast<double>(height))))
{
}

bool RowShrinker::Take(const std::uint32_t* row, std::uint32_t* out)
{
    // Across: each pixel into the column it begins in, and what of it lies beyond that column's
    // end into the next. (Nothing is kept for each pixel of the larger row, whose width may be
    // hundreds of millions.)
    std::fill(m_across.begin(), m_across.end(), Lanes{});
    const auto to_width = static_cast<float>(m_out_width);
    Lanes* column = m_across.data();
    std::int64_t at = 0, column_end = m_width; // x · to.width, and (column + 1) · width
    for (std::int64_t x = 0; x < m_width; ++x) {
        const std::uint32_t p = row[x];
        const Lanes pixel = {static_cast<float>(p & 0xFF), static_cast<float>(p >> 8 & 0xFF), static_cast<float>(p >> 16 & 0xFF),
                             static_cast<float>(p >> 24)};
        const std::int64_t pixel_end = at + m_out_width;
        if (pixel_end <= column_end) {
            column[0] += pixel;
        } else {
            const float share = static_cast<float>(column_end - at) / to_width;
            column[0] += share * pixel;
            column[1] += (1.0f - share) * pixel;
        }
        at = pixel_end;
        if (at >= column_end) {
            ++column;
            column_end += m_width;
        }
    }

    // Down: the row into the smaller row being made, and what of it lies below that row's end
    // into the next.
    const std::int64_t begin = m_row++ * m_out_height, end = begin + m_out_height, row_end = (m_out_row + 1) * m_height;
    const auto out_width = static_cast<std::size_t>(m_out_width);
    if (end < row_end) {
        for (std::size_t x = 0; x < out_width; ++x)
            m_this_row[x] += m_across[x];
        return false;
    }
    const float share = static_cast<float>(row_end - begin) / static_cast<float>(m_out_height);
    for (std::size_t x = 0; x < out_width; ++x) {
        m_this_row[x] += share * m_across[x];
        m_next_row[x] = (1.0f - share) * m_across[x];
    }
    for (std::size_t x = 0; x < out_width; ++x) {
        const Lanes average = m_this_row[x] * m_scale + 0.5f;
        auto channel = [](float value, float most) { return static_cast<std::uint32_t>(std::clamp(value, 0.0f, most)); };
        const std::uint32_t a = channel(average[3], 255.0f);
        // Premultiplied: no channel above the alpha, which rounding could otherwise leave.
        const auto alpha = static_cast<float>(a);
        out[x] = a << 24 | channel(average[2], alpha) << 16 | channel(average[1], alpha) << 8 | channel(average[0], alpha);
    }
    std::swap(m_this_row, m_next_row);
    ++m_out_row;
    return true;
}

void Shrinking::Started(PicturePtr picture)
{
    const PictureSize size = FittedSize(picture->Width(), picture->Height(), m_box);
    if (size == PictureSize{picture->Width(), picture->Height()}) {
        m_to.Started(std::move(picture));
        return;
    }
    m_shrinker.emplace(picture->Width(), picture->Height(), size);
    m_smaller = NewArrivingPicture(m_to, size.width, size.height, 1, Picture::Commit::AtOnce);
    m_smaller->SetMetadata(picture->Metadata()); // which comes with the larger picture
    m_larger = std::move(picture);
    m_to.Started(m_smaller);
    m_behind.emplace([this](std::uint64_t given) { return take(static_cast<std::int64_t>(given)); });
}

void Shrinking::NextRows(std::int64_t final, std::int64_t upto)
{
    if (!m_smaller)
        return m_to.NextRows(final, upto);
    // The decoder may write over the rows that share their memory with those up to `upto` once
    // they are shrunk.
    const std::int64_t reused = upto - m_larger->RowsHeld();
    if (!m_behind->Given(static_cast<std::uint64_t>(final)) ||
        (reused > 0 && !m_behind->CatchUp(static_cast<std::uint64_t>(reused))))
        throw DecodeCancelled();
}

void Shrinking::RowsFinal(std::int64_t rows)
{
    if (!m_smaller)
        return m_to.RowsFinal(rows);
    if (!m_behind->Given(static_cast<std::uint64_t>(rows)))
        throw DecodeCancelled();
}

PicturePtr Shrinking::Result(PicturePtr larger)
{
    if (!m_smaller)
        return larger;
    if (!m_behind->Finish())
        throw DecodeCancelled();
    return m_smaller;
}

bool Shrinking::take(std::int64_t final)
{
    for (; m_taken < final; ++m_taken) {
        // Stopped between rows, also when a million of them make one row of the smaller picture.
        if (Cancelled())
            throw DecodeCancelled();
        // The colour profile, and whether it is grey throughout (averages of greys are grey),
        // are the larger picture's once its first row is there, and the smaller's reader looks
        // at them once the smaller's first row is.
        if (m_taken == 0) {
            m_smaller->SetIccProfile(m_larger->IccProfile());
            if (m_larger->GreyThroughout())
                m_smaller->SetGreyThroughout();
        }
        if (m_room == m_made)
            m_to.NextRows(m_made, ++m_room);
        if (m_shrinker->Take(m_larger->Row(m_taken), m_smaller->Row(m_made)))
            m_to.RowsFinal(++m_made);
    }
    return true;
}

} // namespace engine
