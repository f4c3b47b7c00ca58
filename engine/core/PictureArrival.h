// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A picture handed over while it is still being decoded. The decoder runs on a thread of its own
// and writes into the arrival as into any sink of rows, saying how many rows, from the top, hold
// their final pixels; a reader such as the JPEG encoder takes each row from it, as from any source
// of rows, as soon as it has arrived, so decoding and encoding share the cores.

#include "engine/core/ForkJoin.h"
#include "engine/core/HandOver.h"
#include "engine/core/Picture.h"
#include "engine/core/Rows.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>

namespace engine {

class PictureArrival final : public RowSink, public RowSource {
public:
    // What the reader does with the rows: keeps every one (the picture is whole at the end), or
    // takes each in order and is done with it (RowsTaken), so that a decoder may write its rows
    // into a window of rows (Picture::Window) and a picture of any height costs a few megabytes.
    enum class Rows { kKeptEvery, kTakenInOrder };

    // Runs the decode, which writes into this object, on a thread of its own (here, before the
    // constructor returns, when the system has no thread to give).
    PictureArrival(std::function<PicturePtr(RowSink&)> decode, Rows rows);
    // Cancels the decode and waits for it to end.
    ~PictureArrival() override;
    PictureArrival(const PictureArrival&) = delete;
    PictureArrival& operator=(const PictureArrival&) = delete;

    // The decoder's side (see RowSink).
    bool TakesRowsInOrder() const override { return m_reader_takes == Rows::kTakenInOrder; }
    void Started(PicturePtr picture) override;
    void NextRows(std::int64_t final, std::int64_t upto) override;
    void RowsFinal(std::int64_t rows) override;
    bool Cancelled() const override { return m_stop.stop_requested(); }
    // Stopped once the reader has cancelled: for whatever else the decode should stop with it
    // (std::stop_callback).
    std::stop_token StopToken() const override { return m_stop.get_token(); }

    // The reader's side (see RowSource). The picture, once the decoder has made it; throws the
    // decoder's error when it failed before; null when the decode was cancelled first.
    PicturePtr Picture();
    bool Whole() const override { return false; }
    std::int64_t WaitForRows(std::int64_t rows) const override;
    void RowsTaken(std::int64_t rows) override;
    // The reader takes no more rows: the decoder stops at its next rows.
    void Cancel() override;
    void WaitForEnd() const override;
    // Whether the decoder has ended, and `notify` called once it has (at once if it has, else on
    // the decoder's thread), for a reader that waits in an event loop of its own.
    bool Ended() const;
    void WhenEnded(std::function<void()> notify);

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
    std::function<void()> m_when_ended;
    PartBeside m_decoder;
};

} // namespace engine
