// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/HandOver.h"


namespace fw {

// Keeps a giving and a taking thread in step through two counts under one mutex, with one
// condition variable waking whichever side waits. A report no higher than the count it would raise
// changes nothing. Stop releases every wait, End only the one in WaitFor.
void HandOver::SetRoom(std::int64_t room)
{
    const std::lock_guard lock(m_mutex);
    m_room = room;
}

bool HandOver::Give(std::int64_t given, std::int64_t upto)
{
    std::unique_lock lock(m_mutex);
    // Announced before the wait below, so that the reader can take these and make the room
    // awaited. With room 4 and 10 taken, upto 14 passes at once and 15 waits for an 11th.
    if (given > m_given) {
        m_given = given;
        m_changed.notify_all();
    }
    // upto - taken <= room, written so that an unbounded room cannot overflow.
    m_changed.wait(lock, [&] { return m_stopped || upto - m_taken <= m_room || m_room == kUnbounded; });
    return !m_stopped;
}

bool HandOver::Publish(std::int64_t given)
{
    const std::lock_guard lock(m_mutex);
    if (given > m_given) {
        m_given = given;
        m_changed.notify_all();
    }
    return !m_stopped;
}

bool HandOver::WaitUntilTaken(std::int64_t taken)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopped || m_taken >= taken; });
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
    m_changed.wait(lock, [&] { return m_given >= wanted || m_ended || m_stopped; });
    // After End or Stop this can be less than wanted.
    return m_given;
}

void HandOver::Took(std::int64_t taken)
{
    const std::lock_guard lock(m_mutex);
    if (taken > m_taken) {
        m_taken = taken;
        m_changed.notify_all();
    }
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
