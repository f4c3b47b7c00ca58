// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-over between a giver and a taker: the giver never writes over what the taker has not
// taken, the two never wait on each other however small the room, and a stop ends every wait.
// Ordered work: units done side by side, handed on in order, one at a time.

#include "engine/core/HandOver.h"
#include "engine/core/OrderedWork.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The giver writes unit i into slot i % room, as a decoder writes rows into a window of rows;
// the taker checks each slot holds the unit it expects when it takes it.
TEST(HandOver, GiverStaysWithinTheRoomAndNeitherWaitsOnTheOther)
{
    for (const std::int64_t room : {1, 2, 3, 7}) {
        SCOPED_TRACE("room " + std::to_string(room));
        constexpr std::int64_t kUnits = 5000;
        engine::HandOver handed(room);
        std::array<std::int64_t, 7> slots{};
        // Each unit is written once there is room for it, and given with the next.
        auto giver = std::async(std::launch::async, [&] {
            for (std::int64_t unit = 0; unit < kUnits; ++unit) {
                if (!handed.Give(unit, unit + 1))
                    return false;
                slots[static_cast<std::size_t>(unit % room)] = unit;
            }
            handed.Publish(kUnits);
            handed.End();
            return true;
        });
        std::int64_t wrong = 0;
        auto taker = std::async(std::launch::async, [&] {
            for (std::int64_t unit = 0; unit < kUnits; ++unit) {
                if (handed.WaitFor(unit + 1) <= unit)
                    return;
                wrong += slots[static_cast<std::size_t>(unit % room)] != unit;
                handed.Took(unit + 1);
            }
        });
        ASSERT_EQ(taker.wait_for(20s), std::future_status::ready) << "the taker waits for ever";
        ASSERT_EQ(giver.wait_for(20s), std::future_status::ready) << "the giver waits for ever";
        EXPECT_TRUE(giver.get());
        EXPECT_EQ(wrong, 0) << "the giver wrote over units not taken";
    }
}

TEST(HandOver, AStopEndsEveryWaitAtOnce)
{
    engine::HandOver handed(1);
    auto giver = std::async(std::launch::async, [&] { return handed.Give(1, 5); }); // no room for five
    auto taker = std::async(std::launch::async, [&] { return handed.WaitFor(10); });
    auto catching_up = std::async(std::launch::async, [&] { return handed.WaitUntilTaken(3); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(giver.wait_for(0s), std::future_status::timeout);
    handed.Stop();
    ASSERT_EQ(giver.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(giver.get());
    EXPECT_EQ(taker.get(), 1);
    EXPECT_FALSE(catching_up.get());
    EXPECT_FALSE(handed.Give(2, 2)) << "nothing more is given once stopped";
}

// Units that take their workers unequal times are each done once, in a slot of the worker's own
// that no other unit uses until it has been handed on, and handed on in order, one at a time;
// while the one handing on waits (for an encoder's room, say), the others go on, but no worker
// gets more than its slots ahead.
TEST(OrderedWork, UnitsAreHandedOnInOrderOneAtATimeFromSlotsNoOneElseWrites)
{
    constexpr std::size_t kWorkers = 3;
    constexpr std::uint64_t kUnits = 200;
    std::vector<std::uint64_t> in_slot(engine::OrderedWork::Slots(kWorkers), kUnits);
    std::vector<int> worked(kUnits);
    std::vector<std::uint64_t> handed;
    std::mutex mutex;
    std::atomic<int> handing{0};
    std::atomic<std::uint64_t> most_ahead{0};
    std::vector<std::atomic<std::uint64_t>> started(kWorkers);
    engine::OrderedWork::Run(kUnits, kWorkers, [&](std::size_t worker, std::size_t slot, std::uint64_t unit) {
        EXPECT_EQ(slot / engine::OrderedWork::kSlotsEach, worker);
        std::this_thread::sleep_for(std::chrono::microseconds((unit * 37) % 500));
        const std::lock_guard lock(mutex);
        ++worked[unit];
        in_slot[slot] = unit;
        most_ahead = std::max<std::uint64_t>(most_ahead, unit - handed.size());
    }, [&](std::size_t slot, std::uint64_t unit) {
        EXPECT_EQ(++handing, 1) << "two units handed on at once";
        if (unit % 50 == 0)
            std::this_thread::sleep_for(5ms); // downstream has no room yet
        {
            const std::lock_guard lock(mutex);
            EXPECT_EQ(in_slot[slot], unit) << "the slot was written before its unit was handed on";
            handed.push_back(unit);
        }
        --handing;
    });
    ASSERT_EQ(handed.size(), kUnits);
    for (std::uint64_t unit = 0; unit < kUnits; ++unit) {
        EXPECT_EQ(handed[unit], unit);
        EXPECT_EQ(worked[unit], 1) << unit;
    }
    EXPECT_LT(most_ahead, engine::OrderedWork::Slots(kWorkers)) << "workers ran further ahead than their slots";
    EXPECT_GE(most_ahead, 2u) << "the others waited while one handed on";
}

// A unit that fails, in its work or as it is handed on, stops every worker: no unit after it is
// handed on, nothing is left running, and its exception comes out once all have ended. With one
// worker, everything is done on the caller's thread, in turn.
TEST(OrderedWork, AFailureStopsEveryWorkerAndComesOutOnceAllHaveEnded)
{
    for (const bool in_work : {true, false})
        for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
            SCOPED_TRACE(std::string(in_work ? "in its work" : "as it is handed on") + ", workers " + std::to_string(workers));
            std::atomic<int> running{0};
            std::vector<std::uint64_t> handed;
            std::vector<std::thread::id> threads;
            try {
                engine::OrderedWork::Run(1000, workers, [&](std::size_t, std::size_t, std::uint64_t unit) {
                    ++running;
                    std::this_thread::sleep_for(100us);
                    --running;
                    if (in_work && unit == 30)
                        throw std::runtime_error("unit 30 failed");
                }, [&](std::size_t, std::uint64_t unit) {
                    if (!in_work && unit == 30)
                        throw std::runtime_error("unit 30 failed");
                    handed.push_back(unit);
                    threads.push_back(std::this_thread::get_id());
                });
                ADD_FAILURE() << "the failure was not passed on";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "unit 30 failed");
            }
            EXPECT_EQ(running, 0) << "a worker was still running";
            // Every unit before it, unless another worker was still at one when it failed.
            if (workers == 1 || !in_work) {
                EXPECT_EQ(handed.size(), 30u);
            }
            EXPECT_LE(handed.size(), 30u);
            for (std::size_t i = 0; i < handed.size(); ++i)
                EXPECT_EQ(handed[i], i);
            if (workers == 1) {
                for (const std::thread::id thread : threads)
                    EXPECT_EQ(thread, std::this_thread::get_id());
            }
        }
}

} // namespace
