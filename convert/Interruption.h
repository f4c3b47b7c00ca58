// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// korvantile-convert stopped by SIGINT or SIGTERM (Ctrl+C, a service manager, a batch system): the
// pictures being converted are cancelled where they are, no picture is started after, no file is
// left half-written, and the run ends as a program killed by that signal does.

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace fw {
class PictureArrival;
}

namespace korvantile::convert {

class Interruption {
public:
    // Blocks the two signals in this thread and in every thread made after, and waits for them
    // on a thread of its own. Call before any other thread starts.
    Interruption();
    // Stops waiting for the signals.
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // The signal that stopped the run, or 0.
    int Signal() const noexcept { return m_signal; }

    // A picture being converted, cancelled at once if a signal comes (or has come) while it is.
    void Converting(fw::PictureArrival& arrival);
    void Converted(fw::PictureArrival& arrival);

    // Ends the process as the signal would have ended it, had it not been caught.
    [[noreturn]] void EndAsSignalled() const;

private:
    void wait();

    std::atomic<int> m_signal{0};
    std::mutex m_mutex;
    std::set<fw::PictureArrival*> m_converting;
    std::thread m_waiter;
};

} // namespace korvantile::convert
