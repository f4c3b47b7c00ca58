// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/Rows.h"

#include <algorithm>

namespace engine {

std::int64_t RowSink::RowsToHold(std::int64_t width, std::int64_t height, std::int64_t batch) const
{
    return TakesRowsInOrder() ? WindowRows(width, height, batch) : height;
}

void WholePictureSink::NextRows(std::int64_t, std::int64_t)
{
    if (Cancelled())
        throw DecodeCancelled();
}

std::int64_t WindowRows(std::int64_t width, std::int64_t height, std::int64_t batch)
{
    // Small enough to stay in the processor's caches while rows pass through it. Under the
    // fuzzer, a few rows, so that its small pictures take that path too. Two batches are enough
    // for a decoder and its reader not to wait for each other (four, measured, were as fast, and
    // held 24 MiB more of a 100 MP tiled TIFF's rows).
#ifdef KORVANTILE_FUZZING
    constexpr std::int64_t kWindowBytes = 1 << 10;
#else
    constexpr std::int64_t kWindowBytes = 2 << 20;
#endif
    const std::int64_t rows = std::max({kWindowBytes / std::max<std::int64_t>(4 * width, 1), 2 * std::max<std::int64_t>(batch, 1),
                                        2 * StripeRows(width, height, 16)});
    return std::min(rows, height);
}

std::int64_t StripeRows(std::int64_t width, std::int64_t height, std::int64_t block)
{
    constexpr std::int64_t kStripeBytes = 512 << 10, kPixelsForStripes = 1 << 20;
    if (width * height < kPixelsForStripes)
        return 0;
    return block * std::max<std::int64_t>(1, kStripeBytes / (4 * width * block));
}

std::int64_t RowsAtOnce(std::int64_t width)
{
    constexpr std::int64_t kRows = 16, kBytes = 64 << 10;
    return std::max(kRows, kBytes / std::max<std::int64_t>(4 * width, 1));
}

PicturePtr NewArrivingPicture(const RowSink& sink, std::int64_t width, std::int64_t height, std::int64_t batch,
                              Picture::Commit commit)
{
    const std::int64_t held = sink.RowsToHold(width, height, batch);
    return held < height ? std::make_shared<Picture>(width, height, Picture::Window{held})
                         : NewWholePicture(sink, width, height, commit);
}

PicturePtr NewWholePicture(const RowSink& sink, std::int64_t width, std::int64_t height, Picture::Commit commit)
{
    if (!sink.StopToken().stop_possible() || commit == Picture::Commit::AsWritten)
        return std::make_shared<Picture>(width, height, commit);
    auto picture = std::make_shared<Picture>(width, height, Picture::Commit::AsWritten);
    if (!picture->CommitNow([&sink] { return !sink.Cancelled(); }))
        throw DecodeCancelled();
    return picture;
}

} // namespace engine
