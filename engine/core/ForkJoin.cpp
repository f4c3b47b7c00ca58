// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/ForkJoin.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace engine {

// Starts threads for callers and turns the std::system_error of a failed start into a fallback:
// RunParts does the leftover parts itself, the other two return false.
void RunParts(std::size_t parts, const std::function<void(std::size_t part)>& part)
{
    // One element per part, so the threads record failures without a lock.
    std::vector<std::exception_ptr> failures(parts);
    auto run = [&](std::size_t i) {
        try {
            part(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::size_t on_threads = 1;
    for (; on_threads < parts; ++on_threads) {
        try {
            threads.emplace_back(run, on_threads);
        } catch (const std::system_error&) {
            break; // no more threads to be had
        }
    }
    if (parts > 0)
        run(0);
    // With 4 parts and no thread for part 2, on_threads stays 2 and parts 2 and 3 run here.
    for (std::size_t i = on_threads; i < parts; ++i)
        run(i);
    for (std::thread& thread : threads)
        thread.join();
    // Rethrown only after the joins, as the threads use these locals; the lowest-numbered failure
    // wins.
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

bool PartBeside::Start(std::function<void()> part)
{
    try {
        m_thread = std::thread(std::move(part));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void PartBeside::Join()
{
    // Not joinable once joined, so the destructor's Join after an explicit one does nothing.
    if (m_thread.joinable())
        m_thread.join();
}

bool RunDetached(std::function<void()> work)
{
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace engine
