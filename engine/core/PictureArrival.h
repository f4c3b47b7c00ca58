// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A picture handed over while it is still being decoded. The decoder runs on a thread of its own
// and says how many rows, from the top, hold their final pixels; a reader such as the JPEG
// encoder works on each row as soon as it has arrived, so decoding and encoding share the cores.

#include "engine/core/ForkJoin.h"
#include "engine/core/HandOver.h"
#include "engine/core/Picture.h"
#include "engine/core/PictureFormats.h"

#include <stop_token>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fw {

// What a decoder throws when the reader of its arrival has cancelled it: it stops where it is.
class DecodeCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the decode was cancelled"; }
};

class PictureArrival {
public:
    // What the reader does with the rows: keeps every one (the picture is whole at the end), or
    // takes each in order and is done with it (RowsTaken), so that a decoder may write its rows
    // into a window of rows (Picture::Window) and a picture of any height costs a few megabytes.
    enum class Rows { kKeptEvery, kTakenInOrder };
    // Where the decode runs: on a thread of its own, or here, before the constructor returns (for
    // a picture that is whole already, see ArrivedWhole).
    enum class Runs { kBeside, kHere };

    // Runs the decode (which reports through this object) on a thread of its own, or here.
    PictureArrival(std::function<PicturePtr(PictureArrival&)> decode, Rows rows, Runs runs = Runs::kBeside);
    // Cancels the decode and waits for it to end.
    ~PictureArrival();
    PictureArrival(const PictureArrival&) = delete;
    PictureArrival& operator=(const PictureArrival&) = delete;

    // The decoder's side.
    // The picture exists, its metadata set; no row is final yet, and its colour profile is set
    // by the time the first is.
    void Started(PicturePtr picture);
    // The one hand-over of rows: rows 0 to final - 1 hold their final pixels, and the decoder
    // waits until it may write rows up to `upto` (until the reader has taken every row that
    // shares its memory with one of them in the picture's window; at once for a picture that
    // holds every row). Throws DecodeCancelled once the reader has cancelled.
    void NextRows(std::int64_t final, std::int64_t upto);
    // The last rows: rows 0 to rows - 1 hold their final pixels, and nothing more is written.
    void RowsFinal(std::int64_t rows);
    // Whether the reader has cancelled: a decoder that does not hand rows over as it goes asks
    // before long work.
    bool Cancelled() const { return m_stop.stop_requested(); }
    // Something to do to the picture as the decoder hands it over, before any reader sees it
    // (on the decoder's thread); null for nothing.
    void PrepareOnStart(std::function<void(fw::Picture&)> prepare) { m_prepare = std::move(prepare); }
    // How many rows a picture of this size should hold when its decoder writes them `batch` at a
    // time: every row, unless the reader takes them in order; then a window of a few megabytes and
    // at least four batches.
    std::int64_t RowsToHold(std::int64_t width, std::int64_t height, std::int64_t batch) const;
    // Whether the reader takes each row in order as it arrives (korvantile-convert's encoder),
    // rather than keeping every row (the window's open).
    bool ReaderTakesRowsInOrder() const noexcept { return m_reader_takes == Rows::kTakenInOrder; }

    // The reader's side. The picture, once the decoder has made it; throws the decoder's error
    // when it failed before.
    PicturePtr Picture();
    // Waits until at least `rows` rows are final and returns how many are; 0 when the decoder
    // failed, whose error WaitForEnd then throws, or the decode was cancelled.
    std::int64_t WaitForRows(std::int64_t rows) const;
    // Waits for the decoder to end; throws its error if it failed (not when it was cancelled).
    void WaitForEnd() const;
    // Whether the decoder has ended, and `notify` called once it has (at once if it has, else on
    // the decoder's thread), for a reader that waits in an event loop of its own.
    bool Ended() const;
    void WhenEnded(std::function<void()> notify);
    // The reader is done with rows 0 to rows - 1; the decoder may write over them.
    void RowsTaken(std::int64_t rows);
    // The reader takes no more rows: the decoder stops at its next rows.
    void Cancel();
    // Stopped once the reader has cancelled: for whatever else the decode should stop with it
    // (std::stop_callback; the larger picture that a shrunk one is made from, say).
    std::stop_token StopToken() const noexcept { return m_stop.get_token(); }

private:
    void finish(PicturePtr picture, std::exception_ptr failure);

    mutable std::mutex m_mutex; // for the picture and the decoder's end
    mutable std::condition_variable m_changed;
    PicturePtr m_picture;
    Rows m_reader_takes; // set before the decode starts
    HandOver m_rows;
    std::stop_source m_stop; // the reader's
    bool m_ended = false;
    std::exception_ptr m_failure;
    std::function<void(fw::Picture&)> m_prepare;
    std::function<void()> m_when_ended;
    PartBeside m_decoder;
};

// The rows of a window, for a reader that takes them in order from a decoder that writes them
// `batch` at a time: a few megabytes' worth, and at least four batches (the whole picture when
// that is as much).
std::int64_t WindowRows(std::int64_t width, std::int64_t height, std::int64_t batch);

// How many rows of `width` pixels to hand over at a time: 16, or more when the rows are narrow,
// so that each hand-over carries at least 64 KiB of pixels (a picture a pixel wide may have
// hundreds of millions of rows, and each hand-over may wake another thread).
std::int64_t RowsAtOnce(std::int64_t width);

// A new picture for a decoder that writes its rows `batch` at a time: a window of rows when the
// arrival's reader takes them in order (see PictureArrival::RowsToHold), otherwise every row,
// committed as asked (see NewWholePicture).
PicturePtr NewArrivingPicture(const PictureArrival* arrival, std::int64_t width, std::int64_t height, std::int64_t batch,
                              Picture::Commit commit);
// A new picture that holds every row, committed as asked. Committing a large picture's memory
// takes a while (a second for 600 MB), so with an arrival it goes a slice at a time and a
// cancelled decode stops there (DecodeCancelled).
PicturePtr NewWholePicture(const PictureArrival* arrival, std::int64_t width, std::int64_t height, Picture::Commit commit);

// A picture that is whole already, handed over as if it were arriving, so that saving it through
// SaveArrivingPicture can be cancelled between rows, as the save of one still being decoded can.
std::unique_ptr<PictureArrival> ArrivedWhole(PicturePtr picture);

} // namespace fw
