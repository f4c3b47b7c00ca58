// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What korvantile-convert says as it goes: each picture's lines, the progress on a terminal, the
// summary, and a signal that stopped the run.

#include "convert/Conversion.h"

#include <chrono>
#include <cstddef>
#include <unistd.h>

namespace korvantile::convert {

// What the run has done so far, said as each picture is done (its lines, and the progress on a
// terminal), and at the end (the summary, and a signal that stopped it).
class Tally {
public:
    Tally(std::size_t jobs, std::size_t failed_before, std::chrono::steady_clock::time_point started)
        : m_jobs(jobs), m_failed(failed_before), m_started(started), m_show_progress(jobs > 1 && isatty(STDERR_FILENO)) {}

    // Says what became of one picture.
    void Report(const Outcome& outcome);

    // The last things said: the summary when asked for, then a signal that stopped the run.
    void End(bool summary, std::size_t passed_over, int signal) const;

    bool Failed() const { return m_failed > 0; }
    // More pictures to do (--watch).
    void More(std::size_t jobs) { m_jobs += jobs; }

private:
    std::size_t m_jobs;
    std::size_t m_done = 0, m_converted = 0, m_failed, m_skipped = 0;
    const std::chrono::steady_clock::time_point m_started;
    const bool m_show_progress;
    bool m_metadata_unavailable_said = false, m_assumed_cmyk_profile_said = false;
};

} // namespace korvantile::convert
