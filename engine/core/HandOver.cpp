// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/HandOver.h"

#include <algorithm>

namespace fw {

void HandOver::SetRoom(std::int64_t room)
{
    const std::lock_guard lock(m_mutex);
    m_room = room;
}

// A side that waits says how far the other must come before waking it, so that a giver waiting
// for room for many rows is not woken at every row taken, nor a taker waiting for much at every
// handful given. Under the lock; each wakes everyone who waits, who say again what they need.
void HandOver::given_locked(std::int64_t given)
{
    if (given <= m_given)
        return;
    m_given = given;
    if (m_given >= m_given_awaited) {
        m_given_awaited = kUnbounded;
        m_changed.notify_all();
    }
}

void HandOver::taken_locked(std::int64_t taken)
{
    if (taken <= m_taken)
        return;
    m_taken = taken;
    if (m_taken >= m_taken_awaited) {
        m_taken_awaited = kUnbounded;
        m_changed.notify_all();
    }
}

void HandOver::wait_until_taken_locked(std::unique_lock<std::mutex>& lock, std::int64_t taken)
{
    while (!m_stopped && m_taken < taken) {
        m_taken_awaited = std::min(m_taken_awaited, taken);
        m_changed.wait(lock);
    }
}

bool HandOver::Give(std::int64_t given, std::int64_t upto)
{
    std::unique_lock lock(m_mutex);
    given_locked(given);
    // upto - taken <= room, written so that an unbounded room cannot overflow.
    if (m_room != kUnbounded && upto > m_room)
        wait_until_taken_locked(lock, upto - m_room);
    return !m_stopped;
}

bool HandOver::Publish(std::int64_t given)
{
    const std::lock_guard lock(m_mutex);
    given_locked(given);
    return !m_stopped;
}

bool HandOver::WaitUntilTaken(std::int64_t taken)
{
    std::unique_lock lock(m_mutex);
    wait_until_taken_locked(lock, taken);
    return !m_stopped;
}

void HandOver::End()
{
    const std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

std::int64_t HandOver::WaitFor(std::int64_t wanted) const
{
    std::unique_lock lock(m_mutex);
    while (m_given < wanted && !m_ended && !m_stopped) {
        m_given_awaited = std::min(m_given_awaited, wanted);
        m_changed.wait(lock);
    }
    return m_given;
}

void HandOver::Took(std::int64_t taken)
{
    const std::lock_guard lock(m_mutex);
    taken_locked(taken);
}

void HandOver::Stop()
{
    const std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_changed.notify_all();
}

bool HandOver::Stopped() const
{
    const std::lock_guard lock(m_mutex);
    return m_stopped;
}

} // namespace fw
