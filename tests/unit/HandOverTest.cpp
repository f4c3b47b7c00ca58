// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-over between a giver and a taker: the giver never writes over what the taker has not
// taken, the two never wait on each other however small the room, and a stop ends every wait.

#include "engine/HandOver.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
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
        fw::HandOver handed(room);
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
    fw::HandOver handed(1);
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

} // namespace
