// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A picture handed over while it is still being decoded. The decoder runs on a thread of its own
// and says how many rows, from the top, hold their final pixels; a reader such as the JPEG
// encoder works on each row as soon as it has arrived, so decoding and encoding share the cores.

#include "engine/Picture.h"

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
    // Runs the decode (which reports through this object) on a thread of its own.
    explicit PictureArrival(std::function<PicturePtr(PictureArrival&)> decode);
    // Waits for the decoder to end.
    ~PictureArrival();
    PictureArrival(const PictureArrival&) = delete;
    PictureArrival& operator=(const PictureArrival&) = delete;

    // The decoder's side.
    void Started(PicturePtr picture);       // the picture exists; no row is final yet
    void RowsFinal(std::int64_t rows);      // rows 0 to rows - 1 hold their final pixels
    // Something to do to the picture as the decoder hands it over, before any reader sees it
    // (on the decoder's thread); null for nothing.
    void PrepareOnStart(std::function<void(fw::Picture&)> prepare) { m_prepare = std::move(prepare); }

    // The reader's side. The picture, once the decoder has made it; throws the decoder's error
    // when it failed before.
    PicturePtr Picture();
    // Waits until at least `rows` rows are final and returns how many are; 0 when the decoder
    // failed, whose error WaitForEnd then throws.
    std::int64_t WaitForRows(std::int64_t rows) const;
    // Waits for the decoder to end; throws its error if it failed.
    void WaitForEnd() const;

private:
    void finish(PicturePtr picture, std::exception_ptr failure);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    PicturePtr m_picture;
    std::int64_t m_rows = 0;
    bool m_ended = false;
    std::exception_ptr m_failure;
    std::function<void(fw::Picture&)> m_prepare;
    std::thread m_decoder;
};

// Saves a picture while it is still being decoded, as Picture.Save saves a whole one: each row
// is encoded as soon as it has arrived. A decode that fails, even after its last row, throws its
// own error ("Could not open “name”.") and no file is touched.
void SaveArrivingPicture(PictureArrival& arrival, const FileReference& file, int format, int quality);

} // namespace fw
