// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// korvantile-convert stopped by SIGINT or SIGTERM (Ctrl+C, a service manager, a batch system): the
// pictures being converted are cancelled where they are, no picture is started after, no file is
// left half-written, and the run ends as a program killed by that signal does.

#include <atomic>
#include <stop_token>
#include <thread>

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

    // Stopped once a signal has come: what a conversion links its stop to (see PictureArrival).
    std::stop_token StopToken() const noexcept { return m_stop.get_token(); }

    // Ends the process as the signal would have ended it, had it not been caught.
    [[noreturn]] void EndAsSignalled() const;

private:
    void wait();

    std::atomic<int> m_signal{0};
    std::stop_source m_stop;
    std::thread m_waiter;
};

} // namespace korvantile::convert
