// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where a decoder's rows go (a RowSink) and where an encoder's rows come from (a RowSource).
// A decode has two steps: the picture, made from the file's header, then its rows, a few at a
// time, from the top. The sink may keep every row (a picture opened whole), hand the rows to an
// encoder as they come (PictureArrival), or make something of them on the decoder's own thread
// and hand that on to another sink (a picture shrunk as it arrives, see Shrinking). A decoder
// asks its sink only what the sink says of itself: whether it takes the rows in order, and
// whether it has been stopped.

#include "engine/core/Picture.h"

#include <cstdint>
#include <exception>
#include <stop_token>
#include <utility>

namespace engine {

// What a decoder throws when the reader of its rows has stopped it: it stops where it is.
class DecodeCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the decode was cancelled"; }
};

class RowSink {
public:
    virtual ~RowSink() = default;

    // Whether the sink takes each row in order and is then done with it, so that a decoder may
    // write its rows into a window of rows (Picture::Window) and a picture of any height costs a
    // few megabytes; otherwise it keeps every row, and the picture must hold them all.
    virtual bool TakesRowsInOrder() const = 0;
    // The picture exists, its metadata set; no row is final yet, and its colour profile and
    // whether it is grey throughout are set by the time the first is.
    virtual void Started(PicturePtr picture) = 0;
    // Rows 0 to final - 1 hold their final pixels; returns once the decoder may write rows up to
    // `upto` (once the sink is done with every row that shares its memory with one of them in the
    // picture's window; at once for a picture that holds every row). Throws DecodeCancelled once
    // the sink has been stopped.
    virtual void NextRows(std::int64_t final, std::int64_t upto) = 0;
    // The last rows: rows 0 to rows - 1 hold their final pixels, and nothing more is written.
    virtual void RowsFinal(std::int64_t rows) = 0;
    // Whether the sink has been stopped: a decoder that does not hand rows on as it goes asks
    // before long work; and the stop itself, for whatever else should stop with the decode.
    virtual bool Cancelled() const = 0;
    virtual std::stop_token StopToken() const = 0;

    // How many rows a picture of this size should hold when its decoder writes them `batch` at a
    // time: every row, unless the sink takes them in order; then a window of a few megabytes and
    // at least two batches (see WindowRows).
    std::int64_t RowsToHold(std::int64_t width, std::int64_t height, std::int64_t batch) const;
};

// A sink that keeps every row: a picture opened whole, on the caller's thread, with no waits.
// It stops when `stop` is requested, if one is given.
class WholePictureSink final : public RowSink {
public:
    explicit WholePictureSink(std::stop_token stop = {}) : m_stop(std::move(stop)) {}

    bool TakesRowsInOrder() const override { return false; }
    void Started(PicturePtr) override {}
    void NextRows(std::int64_t, std::int64_t) override;
    void RowsFinal(std::int64_t) override {}
    bool Cancelled() const override { return m_stop.stop_requested(); }
    std::stop_token StopToken() const override { return m_stop; }

private:
    std::stop_token m_stop;
};

// A sink that hands everything on to another, `m_to`: the base of a sink that changes only some
// of it (the shrinking; the file's metadata attached as the picture is handed on).
class ForwardingSink : public RowSink {
public:
    explicit ForwardingSink(RowSink& to) : m_to(to) {}

    bool TakesRowsInOrder() const override { return m_to.TakesRowsInOrder(); }
    void Started(PicturePtr picture) override { m_to.Started(std::move(picture)); }
    void NextRows(std::int64_t final, std::int64_t upto) override { m_to.NextRows(final, upto); }
    void RowsFinal(std::int64_t rows) override { m_to.RowsFinal(rows); }
    bool Cancelled() const override { return m_to.Cancelled(); }
    std::stop_token StopToken() const override { return m_to.StopToken(); }

protected:
    RowSink& m_to;
};

class RowSource {
public:
    virtual ~RowSource() = default;

    // Whether every row is final already: the encoder may look at the whole picture at once.
    virtual bool Whole() const = 0;
    // Waits until at least `rows` rows are final and returns how many are; 0 when they never will
    // be (the decode failed, whose error WaitForEnd then throws, or it was stopped).
    virtual std::int64_t WaitForRows(std::int64_t rows) const = 0;
    // The reader is done with rows 0 to rows - 1; the decoder may write over them.
    virtual void RowsTaken(std::int64_t rows) = 0;
    // The reader takes no more rows; whether it has said so.
    virtual void Cancel() = 0;
    virtual bool Cancelled() const = 0;
    // Waits for the rows' decoder to end; throws its error if it failed (not when it was stopped).
    virtual void WaitForEnd() const = 0;
};

// A picture that is whole already as a source of rows, so that its encoding can be stopped
// between rows (a window closing during a save) as that of an arriving one can.
class WholePictureSource final : public RowSource {
public:
    explicit WholePictureSource(const Picture& picture) : m_height(picture.Height()) {}

    bool Whole() const override { return true; }
    std::int64_t WaitForRows(std::int64_t rows) const override { return Cancelled() || rows > m_height ? 0 : m_height; }
    void RowsTaken(std::int64_t) override {}
    void Cancel() override { m_stop.request_stop(); }
    bool Cancelled() const override { return m_stop.stop_requested(); }
    void WaitForEnd() const override {}

private:
    std::int64_t m_height;
    std::stop_source m_stop;
};

// The rows of a window, for a sink that takes them in order from a decoder that writes them
// `batch` at a time: a few megabytes' worth, at least two batches, one written while the other
// is taken, and at least two of the encoder's stripes (the whole picture when that is as much).
std::int64_t WindowRows(std::int64_t width, std::int64_t height, std::int64_t batch);

// The rows of each stripe of a picture of this size that a JPEG encoder encodes side by side with
// others, between restart markers: whole rows of its blocks of `block` rows (8 or 16), about
// 512 KiB of pixels; 0 for a picture under a megapixel, encoded in one go. From the picture's size
// alone, so that its file is the same however many cores encode it.
std::int64_t StripeRows(std::int64_t width, std::int64_t height, std::int64_t block);

// How many rows of `width` pixels to hand over at a time: 16, or more when the rows are narrow,
// so that each hand-over carries at least 64 KiB of pixels (a picture a pixel wide may have
// hundreds of millions of rows, and each hand-over may wake another thread).
std::int64_t RowsAtOnce(std::int64_t width);

// A new picture for a decoder that writes its rows `batch` at a time into `sink`: a window of rows
// when the sink takes them in order (see RowSink::RowsToHold), otherwise every row, committed as
// asked (see NewWholePicture).
PicturePtr NewArrivingPicture(const RowSink& sink, std::int64_t width, std::int64_t height, std::int64_t batch,
                              Picture::Commit commit);
// A new picture that holds every row, committed as asked. Committing a large picture's memory
// takes a while (a second for 600 MB), so for a sink that can be stopped it goes a slice at a
// time and a stopped decode stops there (DecodeCancelled).
PicturePtr NewWholePicture(const RowSink& sink, std::int64_t width, std::int64_t height, Picture::Commit commit);

} // namespace engine
