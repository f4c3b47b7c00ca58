// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Tally.h"

#include "engine/core/Translation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>

namespace korvantile::convert {
namespace {

// A length of time for a person: "1 h 05 min", "4 min 10 s", "12 s".
std::string duration_for_a_person(double seconds)
{
    // Rounding comes before the choice of units, so 59.6 seconds becomes 60 and reads "1 min 00
    // s", not "60 s".
    const long whole = std::lround(seconds);
    char text[32];
    // From an hour up the seconds are dropped, not rounded: 3725 gives 3725 / 3600 = 1 and 62 % 60
    // = 2, so "1 h 02 min".
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld h %02ld min", whole / 3600, whole / 60 % 60);
    else if (whole >= 60)
        std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld s", whole);
    return text;
}

// The progress line on a terminal: how many are done, and once a second has passed, how fast and
// how long the rest will take at that pace.
std::string progress(std::size_t done, std::size_t total, std::chrono::steady_clock::duration elapsed)
{
    const std::string counts = engine::Format(engine::Tr("{0} / {1} done"), {std::to_string(done), std::to_string(total)});
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The pace is divided by below, so it must not be zero.
    if (seconds < 1 || done == 0)
        return counts;
    const double rate = static_cast<double>(done) / seconds;
    char pace[32];
    // Below ten a second one decimal is kept, or a slow run at 0.4 would show as 0.
    std::snprintf(pace, sizeof pace, rate < 10 ? "%.1f" : "%.0f", rate); // in the locale's own digits
    // With 30 of 120 done in 10 s the rate is 3 and the rest takes 90 / 3 = 30 s. The subtraction
    // is unsigned, so total must never be less than done: More() has to raise it before the added
    // jobs are reported.
    return engine::Format(engine::Tr("{0}, {1} a second, about {2} left"),
                      {counts, pace, duration_for_a_person(static_cast<double>(total - done) / rate)});
}

} // namespace

// Takes no lock itself: convert_all calls it under its report mutex while the workers run, which
// keeps the counters right and the lines whole.
void Tally::Report(const Outcome& outcome)
{
    // Counts failed and skipped pictures too. A picture put aside to be retried alone is reported
    // only after that second try, so it counts once.
    ++m_done;
    m_failed += outcome.failed;
    m_skipped += outcome.skipped;
    m_converted += !outcome.failed && !outcome.skipped;
    // Every line says whose it is.
    const char* over_progress = m_show_progress ? "\r\033[K" : "";
    // Without a further line break, find gives npos and min cuts it to the size, which ends the
    // loop after that piece. An empty text prints nothing, and a final line break adds no blank
    // line.
    for (std::size_t from = 0; from < outcome.line.size();) {
        const std::size_t end = std::min(outcome.line.find('\n', from), outcome.line.size());
        std::fprintf(stderr, "%skorvantile-convert: %s\n", over_progress, outcome.line.substr(from, end - from).c_str());
        from = end + 1;
    }
    if (!outcome.metadata_unavailable.empty() && !m_metadata_unavailable_said) { // once a run
        m_metadata_unavailable_said = true;
        std::fprintf(stderr, "%skorvantile-convert: %s\n", over_progress,
                     engine::Format(engine::Tr("the JPEG files are saved without the pictures' metadata (EXIF, XMP and "
                                       "IPTC): {0}."),
                                {outcome.metadata_unavailable})
                         .c_str());
    }
    // No value means no profile was assumed; an empty one means plain ink arithmetic was used. The
    // picture named is the first one reported, not necessarily the first input.
    if (outcome.assumed_cmyk_profile && !m_assumed_cmyk_profile_said) { // once a run
        m_assumed_cmyk_profile_said = true;
        const std::string& profile = *outcome.assumed_cmyk_profile;
        std::fprintf(stderr, "%skorvantile-convert: %s\n", over_progress,
                     (profile.empty()
                          ? engine::Format(engine::Tr("“{0}” is in CMYK without a colour profile of its own: it was converted by plain ink "
                                              "arithmetic, its strong colours too bright, as such pictures are in this run, for no "
                                              "standard press profile is installed (Debian's libgs-common has one; --cmyk-profile "
                                              "names another)."),
                                       {outcome.input})
                          : engine::Format(engine::Tr("“{0}” is in CMYK without a colour profile of its own: it was converted through "
                                              "“{1}”, a standard press profile, as such pictures are in this run (--cmyk-profile "
                                              "chooses another)."),
                                       {outcome.input, profile}))
                         .c_str());
    }
    // Written without a line break, so that the next report can return to the line's start and
    // erase it.
    if (m_show_progress)
        std::fprintf(stderr, "\r\033[K%s", progress(m_done, m_jobs, std::chrono::steady_clock::now() - m_started).c_str());
}

void Tally::End(bool summary, std::size_t passed_over, int signal) const
{
    // Leaves the progress line standing and starts a new one for what follows.
    if (m_show_progress)
        std::fputc('\n', stderr);
    if (summary) {
        // The same in every locale: for scripts, with a decimal point.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        char number[32];
        // to_chars ends its text with no NUL, so the length printed is taken from written.ptr.
        const auto written = std::to_chars(number, number + sizeof number, seconds, std::chars_format::fixed, 2);
        std::printf("converted=%zu skipped=%zu failed=%zu passed-over=%zu seconds=%.*s\n", m_converted, m_skipped, m_failed,
                    passed_over, static_cast<int>(written.ptr - number), number);
    }
    if (signal) {
        // The summary may still sit in stdout's buffer; flushing puts it out before the message on
        // stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "korvantile-convert: %s\n",
                     engine::Format(engine::Tr("stopped by {0}, {1} of {2} pictures done; the same command again converts the "
                                       "rest."),
                                {signal == SIGINT ? "SIGINT" : "SIGTERM", std::to_string(m_done), std::to_string(m_jobs)})
                         .c_str());
    }
}

} // namespace korvantile::convert
