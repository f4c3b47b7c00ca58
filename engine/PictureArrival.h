// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A picture handed over while it is still being decoded. The decoder runs on a thread of its own
// and says how many rows, from the top, hold their final pixels; a reader such as the JPEG
// encoder works on each row as soon as it has arrived, so decoding and encoding share the cores.

#include "engine/Picture.h"
#include "engine/SafeFile.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace fw {

class FileReference;

class PictureArrival {
public:
    // What the reader does with the rows: keeps every one (the picture is whole at the end), or
    // takes each in order and is done with it (RowsTaken), so that a decoder may write its rows
    // into a window of rows (Picture::Window) and a picture of any height costs a few megabytes.
    enum class Rows { kKeptEvery, kTakenInOrder };

    // Runs the decode (which reports through this object) on a thread of its own.
    explicit PictureArrival(std::function<PicturePtr(PictureArrival&)> decode, Rows rows = Rows::kKeptEvery);
    // Lets the decoder go on without waiting for room, and waits for it to end.
    ~PictureArrival();
    PictureArrival(const PictureArrival&) = delete;
    PictureArrival& operator=(const PictureArrival&) = delete;

    // The decoder's side.
    void Started(PicturePtr picture);       // the picture exists; no row is final yet
    void RowsFinal(std::int64_t rows);      // rows 0 to rows - 1 hold their final pixels
    // Something to do to the picture as the decoder hands it over, before any reader sees it
    // (on the decoder's thread); null for nothing.
    void PrepareOnStart(std::function<void(fw::Picture&)> prepare) { m_prepare = std::move(prepare); }
    // How many rows a picture of this size should hold when its decoder writes them `batch` at a
    // time, in order or on several threads at once: every row, unless the reader takes them in
    // order; then a window of a few megabytes and at least four batches.
    std::int64_t RowsToHold(std::int64_t width, std::int64_t height, std::int64_t batch) const;
    // Waits until rows 0 to rows - 1 may be written: until the reader has taken every row that
    // shares its memory with one of them in the picture's window. At once for a picture that
    // holds every row, or once the reader has given up. False, at once, when the decoder has
    // stopped writing (StopWriting): the caller writes nothing more.
    bool WaitForRoom(std::int64_t rows);
    // For a decoder writing on several threads: one has failed, and the others stop waiting for
    // room and write nothing more.
    void StopWriting();

    // The reader's side. The picture, once the decoder has made it; throws the decoder's error
    // when it failed before.
    PicturePtr Picture();
    // Waits until at least `rows` rows are final and returns how many are; 0 when the decoder
    // failed, whose error WaitForEnd then throws.
    std::int64_t WaitForRows(std::int64_t rows) const;
    // Waits for the decoder to end; throws its error if it failed.
    void WaitForEnd() const;
    // The reader is done with rows 0 to rows - 1; the decoder may write over them.
    void RowsTaken(std::int64_t rows);
    // The reader takes no more rows: the decoder no longer waits for room.
    void GiveUp();

private:
    void finish(PicturePtr picture, std::exception_ptr failure);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    PicturePtr m_picture;
    std::int64_t m_rows = 0;
    const Rows m_reader_takes;
    std::int64_t m_rows_held = 0; // by the picture, once started
    std::int64_t m_taken = 0;
    bool m_given_up = false;
    bool m_writing_stopped = false;
    bool m_ended = false;
    std::exception_ptr m_failure;
    std::function<void(fw::Picture&)> m_prepare;
    std::thread m_decoder;
};

// A new picture for a decoder that writes its rows `batch` at a time: a window of rows when the
// arrival's reader takes them in order (see PictureArrival::RowsToHold), otherwise every row,
// committed as asked.
PicturePtr NewArrivingPicture(const PictureArrival* arrival, std::int64_t width, std::int64_t height, std::int64_t batch,
                              Picture::Commit commit);

// Saves a picture while it is still being decoded, as Picture.Save saves a whole one: each row
// is encoded as soon as it has arrived. A decode that fails, even after its last row, throws its
// own error ("Could not open “name”.") and no file is touched. The arrival may have been made
// with either kind of reader. With Existing::kKept, a file at the path is left as it is
// (FileExistsError).
void SaveArrivingPicture(PictureArrival& arrival, const FileReference& file, int format, int quality,
                         Existing existing = Existing::kReplaced);

} // namespace fw
