// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/PictureArrival.h"

namespace engine {

PictureArrival::PictureArrival(std::function<PicturePtr(RowSink&)> decode, Rows rows) : m_reader_takes(rows)
{
    auto run = [this](const std::function<PicturePtr(RowSink&)>& work) {
        try {
            finish(work(*this), nullptr);
        } catch (const DecodeCancelled&) {
            finish(nullptr, nullptr);
        } catch (...) {
            finish(nullptr, std::current_exception());
        }
    };
    if (!m_decoder.Start([run, decode] { run(decode); })) {
        // The system has no thread to give (a limit on processes): the decode runs here, before
        // the reader can take any row, so it keeps every row.
        m_reader_takes = Rows::kKeptEvery;
        run(decode);
    }
}

PictureArrival::~PictureArrival()
{
    Cancel();
    m_decoder.Join();
}

void PictureArrival::Started(PicturePtr picture)
{
    // The decoder may run ahead of the reader by the rows the picture holds.
    m_rows.SetRoom(picture->HoldsEveryRow() ? HandOver::kUnbounded : picture->RowsHeld());
    const std::lock_guard lock(m_mutex);
    m_picture = std::move(picture);
    m_changed.notify_all();
}

void PictureArrival::NextRows(std::int64_t final, std::int64_t upto)
{
    if (!m_rows.Give(final, upto))
        throw DecodeCancelled();
}

void PictureArrival::RowsFinal(std::int64_t rows) { m_rows.Publish(rows); }

void PictureArrival::RowsTaken(std::int64_t rows) { m_rows.Took(rows); }

void PictureArrival::Cancel()
{
    m_stop.request_stop();
    m_rows.Stop();
}

void PictureArrival::finish(PicturePtr picture, std::exception_ptr failure)
{
    const std::int64_t rows = picture ? picture->Height() : 0;
    std::function<void()> notify;
    {
        const std::lock_guard lock(m_mutex);
        m_ended = true;
        m_failure = failure;
        if (picture)
            m_picture = std::move(picture);
        notify = std::move(m_when_ended);
        m_changed.notify_all();
    }
    // The failure is recorded before a reader waiting for rows is woken.
    m_rows.Publish(rows);
    m_rows.End();
    if (notify)
        notify();
}

bool PictureArrival::Ended() const
{
    const std::lock_guard lock(m_mutex);
    return m_ended;
}

void PictureArrival::WhenEnded(std::function<void()> notify)
{
    {
        const std::lock_guard lock(m_mutex);
        if (!m_ended) {
            m_when_ended = std::move(notify);
            return;
        }
    }
    notify();
}

PicturePtr PictureArrival::Picture()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_picture || m_ended; });
    if (m_failure && !m_picture)
        std::rethrow_exception(m_failure);
    return m_picture;
}

std::int64_t PictureArrival::WaitForRows(std::int64_t rows) const
{
    const std::int64_t given = m_rows.WaitFor(rows);
    const std::lock_guard lock(m_mutex);
    // Fewer rows than asked for: the decoder failed, or the decode was cancelled.
    return m_failure || given < rows ? 0 : given;
}

void PictureArrival::WaitForEnd() const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_ended; });
    if (m_failure)
        std::rethrow_exception(m_failure);
}

} // namespace engine
