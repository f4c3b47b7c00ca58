// SPDX-License-Identifier: GPL-3.0-or-later
// The machine as the program may use it: the cores it sizes its work by (those its affinity mask
// allows, and no more than its control group's CPU limit gives it time for), and the memory its
// control group allows.

#include "engine/core/ForkJoin.h"
#include "engine/core/Resources.h"
#include "tests/support/Pictures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/wait.h>
#include <stdexcept>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// UsableCores in a child process run on the first `cores` cores it may use.
unsigned usable_on(int cores)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t allowed, mine;
        CPU_ZERO(&mine);
        sched_getaffinity(0, sizeof allowed, &allowed);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &mine);
                ++taken;
            }
        const unsigned usable = sched_setaffinity(0, sizeof mine, &mine) == 0 ? engine::UsableCores() : 0;
        (void)!write(fds[1], &usable, sizeof usable);
        _exit(0);
    }
    close(fds[1]);
    unsigned usable = 0;
    (void)!read(fds[0], &usable, sizeof usable);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return usable;
}

TEST(Cores, TheAffinityMaskCounts)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int available = CPU_COUNT(&allowed);
    EXPECT_EQ(usable_on(1), 1u);
    if (available < 2)
        GTEST_SKIP() << "one core here";
    EXPECT_EQ(usable_on(2), 2u);
    EXPECT_LE(engine::UsableCores(), static_cast<unsigned>(available));
}

// cpu.max of the group and of those above it: the smallest limit holds, rounded up to whole cores.
TEST(Cores, TheControlGroupsLimitCounts)
{
    test::TempFolder root;
    const struct {
        const char* top;
        const char* middle;
        const char* own;
        unsigned cores;
    } cases[] = {
        {"max 100000", "max 100000", "max 100000", 0}, {nullptr, nullptr, "200000 100000", 2},
        {"max 100000", nullptr, "150000 100000", 2},   {"100000 100000", "max 100000", "400000 100000", 1},
        {nullptr, "50000 100000", nullptr, 1},          {nullptr, nullptr, "lots 100000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.top ? c.top : "-") + " / " + (c.middle ? c.middle : "-") + " / " + (c.own ? c.own : "-"));
        std::filesystem::remove_all(root / "service.slice");
        std::filesystem::create_directories(root / "service.slice/job.scope");
        std::filesystem::remove(root / "cpu.max");
        const std::pair<const char*, std::string> files[] = {
            {c.top, root / "cpu.max"}, {c.middle, root / "service.slice/cpu.max"}, {c.own, root / "service.slice/job.scope/cpu.max"}};
        for (const auto& [text, path] : files)
            if (text)
                std::ofstream(path) << text << "\n";
        EXPECT_EQ(engine::CgroupCoreLimit(root.path(), "/service.slice/job.scope"), c.cores);
    }
}

// memory.max of the group and of those above it: the smallest holds; "max" is none.
TEST(Memory, TheControlGroupsLimitCounts)
{
    test::TempFolder root;
    const struct {
        const char* middle;
        const char* own;
        std::int64_t bytes;
    } cases[] = {{"max", "max", 0}, {nullptr, "268435456", 268435456}, {"104857600", "max", 104857600},
                 {"104857600", "209715200", 104857600}, {nullptr, nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.middle ? c.middle : "-") + " / " + (c.own ? c.own : "-"));
        std::filesystem::remove_all(root / "service.slice");
        std::filesystem::create_directories(root / "service.slice/job.scope");
        if (c.middle)
            std::ofstream(root / "service.slice/memory.max") << c.middle << "\n";
        if (c.own)
            std::ofstream(root / "service.slice/job.scope/memory.max") << c.own << "\n";
        EXPECT_EQ(engine::CgroupMemoryLimit(root.path(), "/service.slice/job.scope"), c.bytes);
    }
}

} // namespace

// Every part runs once, side by side; a part that fails fails the whole, but only once every
// other part has run to its end (nothing is left running on the caller's data).
TEST(ForkJoin, EveryPartRunsOnceAndAFailureComesAfterAllHaveEnded)
{
    constexpr std::size_t kParts = 6;
    std::vector<std::atomic<int>> runs(kParts);
    std::atomic<int> ended{0};
    std::vector<std::thread::id> threads(kParts);
    engine::RunParts(kParts, [&](std::size_t part) {
        ++runs[part];
        threads[part] = std::this_thread::get_id();
    });
    for (std::size_t part = 0; part < kParts; ++part)
        EXPECT_EQ(runs[part], 1) << part;
    EXPECT_EQ(threads[0], std::this_thread::get_id()) << "the first part runs on the caller's thread";
    EXPECT_NE(threads[1], std::this_thread::get_id());

    try {
        engine::RunParts(kParts, [&](std::size_t part) {
            if (part == 0)
                throw std::runtime_error("part 0 failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ended;
        });
        ADD_FAILURE() << "the failure was not passed on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 0 failed");
        EXPECT_EQ(ended, static_cast<int>(kParts) - 1);
    }
}
