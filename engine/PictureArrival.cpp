// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/PictureArrival.h"

namespace fw {

// Runs a decode on its own thread and passes its picture, row count and error to readers under one
// mutex. The decode reports through Started and RowsFinal; finish follows its return or its
// exception and sets m_ended, which releases every wait.
PictureArrival::PictureArrival(std::function<PicturePtr(PictureArrival&)> decode)
{
    m_decoder = std::thread([this, decode = std::move(decode)] {
        try {
            finish(decode(*this), nullptr);
        } catch (...) {
            finish(nullptr, std::current_exception());
        }
    });
}

PictureArrival::~PictureArrival() { m_decoder.join(); }

void PictureArrival::Started(PicturePtr picture)
{
    // Done before m_picture is set, so no reader can see the picture half prepared.
    if (m_prepare)
        m_prepare(*picture);
    std::lock_guard lock(m_mutex);
    m_picture = std::move(picture);
    m_changed.notify_all();
}

void PictureArrival::RowsFinal(std::int64_t rows)
{
    std::lock_guard lock(m_mutex);
    m_rows = rows;
    m_changed.notify_all();
}

void PictureArrival::finish(PicturePtr picture, std::exception_ptr failure)
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_failure = failure;
    // A failure leaves a picture already started in place: Picture() still returns it, and
    // WaitForEnd throws the error.
    if (picture) {
        m_picture = std::move(picture);
        m_rows = m_picture->Height();
    }
    m_changed.notify_all();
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
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_rows >= rows || m_ended; });
    // After a failure even rows reported as final count as none.
    return m_failure ? 0 : m_rows;
}

void PictureArrival::WaitForEnd() const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_ended; });
    if (m_failure)
        std::rethrow_exception(m_failure);
}

} // namespace fw
