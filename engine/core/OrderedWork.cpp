// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/OrderedWork.h"

#include "engine/core/ForkJoin.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

namespace engine {

void OrderedWork::Run(std::uint64_t units, std::size_t workers,
                      const std::function<void(std::size_t worker, std::size_t slot, std::uint64_t unit)>& work,
                      const std::function<void(std::size_t slot, std::uint64_t unit)>& hand_on)
{
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t taken = 0, handed_on = 0;
    std::vector<bool> busy(Slots(workers));
    std::vector<std::optional<std::uint64_t>> done(Slots(workers)); // the unit done in each slot
    bool handing = false;
    std::exception_ptr failure;

    // Under the lock: while no one else is, hands on the unit whose turn it is and those after it
    // that are done, the lock let go while each is handed on.
    auto hand_on_in_turn = [&](std::unique_lock<std::mutex>& lock) {
        if (handing)
            return; // the one handing on finds this unit when it looks again
        handing = true;
        for (;;) {
            std::size_t slot = 0;
            while (slot < done.size() && done[slot] != handed_on)
                ++slot;
            if (slot == done.size() || failure)
                break;
            lock.unlock();
            hand_on(slot, handed_on);
            lock.lock();
            done[slot].reset();
            busy[slot] = false;
            ++handed_on;
            freed.notify_all();
        }
        handing = false;
    };
    RunParts(workers, [&](std::size_t worker) {
        const std::size_t first = worker * kSlotsEach;
        std::unique_lock lock(mutex);
        try {
            for (;;) {
                std::size_t slot = first;
                freed.wait(lock, [&] {
                    for (slot = first; slot < first + kSlotsEach && busy[slot]; ++slot) {}
                    return failure || taken == units || slot < first + kSlotsEach;
                });
                if (failure || taken == units)
                    return;
                busy[slot] = true;
                const std::uint64_t unit = taken++;
                lock.unlock();
                work(worker, slot, unit);
                lock.lock();
                done[slot] = unit;
                hand_on_in_turn(lock);
            }
        } catch (...) {
            if (!lock.owns_lock())
                lock.lock();
            if (!failure)
                failure = std::current_exception();
            freed.notify_all();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace engine
