// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/HandOver.h"

#include <algorithm>

namespace engine {

void HandOver::SetRoom(std::int64_t room)
{
    const std::lock_guard lock(m_mutex);
    m_room = room;
}

// A side that waits says how far the other must come before waking it, so that a giver waiting
// for room for many rows is not woken at every row taken, nor a taker waiting for much at every
// handful given. Under the lock: moves a count (given or taken) on to `to`, and once it reaches
// what is awaited of it wakes everyone who waits, who say again what they need.
void HandOver::advance_locked(std::int64_t& count, std::int64_t& awaited, std::int64_t to)
{
    if (to <= count)
        return;
    count = to;
    if (count >= awaited) {
        awaited = kUnbounded;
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
    advance_locked(m_given, m_given_awaited, given);
    // upto - taken <= room, written so that an unbounded room cannot overflow.
    if (m_room != kUnbounded && upto > m_room)
        wait_until_taken_locked(lock, upto - m_room);
    return !m_stopped;
}

bool HandOver::Publish(std::int64_t given)
{
    const std::lock_guard lock(m_mutex);
    advance_locked(m_given, m_given_awaited, given);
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
    advance_locked(m_taken, m_taken_awaited, taken);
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

} // namespace engine
