// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Pictures made smaller while they arrive, rows in and rows out: each pixel of the smaller
// picture is the average of the area of the larger one that it covers, every pixel of the larger
// counted by the part of it inside. The pixels are averaged as they are kept, premultiplied, so
// that a transparent pixel lends the average no colour.

#include "engine/core/Rows.h"
#include "engine/core/WorkBehind.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace engine {

// The size of a picture `width` × `height` shrunk to fit inside `box`, its aspect kept (the side
// that does not fill the box rounded, and at least 1), never enlarged: its own size when it fits,
// and when the box has a side of 0 (no box).
PictureSize FittedSize(std::int64_t width, std::int64_t height, PictureSize box);

// Shrinks a picture a row at a time: give it the larger picture's rows from the top, and after
// some of them it has a row of the smaller ready.
class RowShrinker {
public:
    // From `width` × `height` to `to`, which is no larger on either side.
    RowShrinker(std::int64_t width, std::int64_t height, PictureSize to);

    // Takes the next row of the larger picture (`width` pixels); returns true when the next row
    // of the smaller one is complete, written into `out` (`to.width` pixels).
    bool Take(const std::uint32_t* row, std::uint32_t* out);

private:
    using Lanes = float __attribute__((vector_size(16))); // a pixel's four channels

    const std::int64_t m_width, m_height, m_out_width, m_out_height;
    std::int64_t m_row = 0;      // the next row of the larger picture
    std::int64_t m_out_row = 0;  // the row of the smaller that it goes into
    std::vector<Lanes> m_across;   // the larger row, shrunk across
    std::vector<Lanes> m_this_row; // the sums for the smaller row being made
    std::vector<Lanes> m_next_row; // and for the one after it, from a row shared by the two
    float m_scale;                 // from sums to averages
};

// A sink that shrinks the picture written into it to fit `box` (see FittedSize) as its rows come,
// one stage behind the decoder (WorkBehind: the averaging costs about what the decoding of a
// plain file does), and writes the smaller picture into the sink `to`, which it starts once the
// larger picture's size is known; a picture that fits already is handed on as it is. The smaller
// picture carries the larger one's colour profile and metadata. The larger picture comes through
// a window of rows when `to` takes its rows in order.
class Shrinking final : public ForwardingSink {
public:
    Shrinking(RowSink& to, PictureSize box) : ForwardingSink(to), m_box(box) {}

    void Started(PicturePtr picture) override;
    void NextRows(std::int64_t final, std::int64_t upto) override;
    void RowsFinal(std::int64_t rows) override;

    // What the decode made of the picture it returned, once every row is shrunk: the smaller
    // picture, or that one when it fitted. Throws DecodeCancelled when the shrinking was stopped.
    PicturePtr Result(PicturePtr larger);

private:
    // Shrinks the rows of the larger picture up to `final` (behind the decoder).
    bool take(std::int64_t final);

    const PictureSize m_box;
    PicturePtr m_larger, m_smaller; // the smaller one only when there is shrinking to do
    std::optional<RowShrinker> m_shrinker;
    std::int64_t m_taken = 0; // rows of the larger picture shrunk
    std::int64_t m_made = 0, m_room = 0; // rows of the smaller picture made, and with room to be
    std::optional<WorkBehind> m_behind;  // last: finished before the rest goes
};

} // namespace engine
