// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Work passed in order from one thread, the giver, to another, the taker, counted in whatever
// units the two agree on (rows of a picture, strips of a file, bytes of inflated data): the giver
// says how far it has given, the taker how far it has taken, and each waits for the other only
// as far as it must. Either side may stop the hand-over, and every wait then ends at once. It
// is the one place where the program's decoders wait for one another and for their readers.

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace engine {

class HandOver {
public:
    static constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

    // The giver may write at most `room` units beyond those the taker has taken.
    explicit HandOver(std::int64_t room = kUnbounded) : m_room(room) {}
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    // Sets the room, before anything is given.
    void SetRoom(std::int64_t room);

    // The giver's side. Gives units 0 to given - 1, then waits until it may write units up to
    // `upto`: until upto is at most `room` beyond what the taker has taken. Giving first is the
    // rule that keeps the two from waiting on each other (the taker makes room only by taking
    // what it was given). False, at once, when the hand-over is stopped: the giver writes
    // nothing more.
    bool Give(std::int64_t given, std::int64_t upto);
    // Gives units 0 to given - 1 without waiting; false when the hand-over is stopped.
    bool Publish(std::int64_t given);
    // Waits until the taker has taken units 0 to taken - 1; false when the hand-over is stopped.
    bool WaitUntilTaken(std::int64_t taken);
    // Nothing more will be given: the taker waits no more.
    void End();

    // The taker's side. Waits until at least `wanted` units are given, the giving has ended or
    // the hand-over is stopped; returns how many units are given.
    std::int64_t WaitFor(std::int64_t wanted) const;
    // Units 0 to taken - 1 are taken: the giver may write over them.
    void Took(std::int64_t taken);

    // Either side: nothing more is given or taken, and every wait ends at once.
    void Stop();
    bool Stopped() const;

private:
    void advance_locked(std::int64_t& count, std::int64_t& awaited, std::int64_t to);
    void wait_until_taken_locked(std::unique_lock<std::mutex>& lock, std::int64_t taken);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::int64_t m_room;
    std::int64_t m_given = 0, m_taken = 0;
    // How far the giving and the taking must come before a side that waits is woken.
    mutable std::int64_t m_given_awaited = kUnbounded;
    std::int64_t m_taken_awaited = kUnbounded;
    bool m_ended = false, m_stopped = false;
};

} // namespace engine
