// SPDX-License-Identifier: GPL-3.0-or-later
// korvantile-convert: the window's picture engine on the command line. Each input is decoded by
// the same operation as the window's open buttons and saved as Picture.Save saves, with the same
// flattening, colour profile and safe writing. Several inputs are converted side by side, one on
// each core (or as many as -j says); into a directory, pictures whose JPEG is there already are
// skipped, so that a run that was stopped can be run again to finish.

#include "convert/Conversion.h"
#include "convert/Destinations.h"
#include "convert/Interruption.h"
#include "convert/Jobs.h"
#include "convert/Options.h"
#include "convert/Tally.h"
#include "convert/Watch.h"
#include "engine/core/ForkJoin.h"
#include "engine/core/Resources.h"
#include "engine/core/Translation.h"
#include "engine/front/FileReference.h"
#include "engine/front/TemporaryFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using korvantile::convert::Destinations;
using korvantile::convert::Interruption;
using korvantile::convert::Job;
using korvantile::convert::Options;
using korvantile::convert::Outcome;
using korvantile::convert::StandardInput;
using korvantile::convert::Tally;
using korvantile::convert::Target;

// Removes the temporary files that a run killed while it saved left beside the outputs; never
// those of a run still at work, nor any file of the user's.
void remove_stale_temporaries(const std::vector<Job>& jobs)
{
    std::map<fs::path, std::vector<std::string>> names_by_folder;
    for (const Job& job : jobs) {
        const fs::path output(job.output);
        names_by_folder[output.parent_path()].push_back(output.filename().string());
    }
    for (const auto& [folder, names] : names_by_folder)
        engine::RemoveStaleTemporaries(folder, names);
}


// Under a limit on the address space (ulimit -v), every malloc arena that glibc makes for a new
// thread reserves 64 MiB of it, mostly never used: with threads for each decode, a few hundred
// megabytes ran out on reservations alone. Two arenas serve the workers as well.
void fit_malloc_to_address_space_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 2);
}

// Each job of a file of several pages becomes a job for each page (--all-pages); false, having
// said why, when a file of several pages would go to standard output.
bool each_page_a_job(std::vector<Job>& jobs, const StandardInput& standard_input)
{
    std::vector<Job> pages;
    for (const Job& job : jobs) {
        const int count = engine::FileReference(job.input == "-" ? standard_input.path : job.input).Pages();
        if (count > 1 && job.output == "-") {
            std::fprintf(stderr, "korvantile-convert: %s\n",
                         engine::Format(engine::Tr("--all-pages makes a JPEG file of each of the {0} pages of “{1}”, so the OUTPUT "
                                           "must name a file, not standard output (-)"),
                                    {std::to_string(count), korvantile::convert::ShownPath(job.input, false)})
                             .c_str());
            std::fprintf(stderr, "%s\n", engine::Tr("Try 'korvantile-convert --help' for more information."));
            return false;
        }
        if (count > 1) {
            const std::vector<Job> each = korvantile::convert::EachPage(job, count);
            pages.insert(pages.end(), each.begin(), each.end());
        } else {
            pages.push_back(job);
        }
    }
    jobs = std::move(pages);
    return true;
}

// Which inputs would be saved under each job's output file, found before any folder is made.
std::vector<Target> targets_of(const std::vector<Job>& jobs)
{
    std::vector<Target> targets(jobs.size());
    Destinations destinations;
    std::map<std::string, std::vector<std::size_t>> claims;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Destinations::Place place = destinations.Of(jobs[i].output);
        targets[i].time_step_ns = place.time_step_ns;
        claims[place.identity].push_back(i);
    }
    for (const auto& [identity, claimants] : claims)
        if (claimants.size() > 1)
            for (const std::size_t i : claimants)
                for (const std::size_t other : claimants)
                    if (other != i)
                        targets[i].others.push_back(jobs[other].input);
    return targets;
}


// Converts the jobs on as many workers as there are cores to use (or --jobs), this thread one of
// them. A picture that ran out of memory while other pictures were converted beside it is tried
// again once they are done, alone, before it counts as failed.
void convert_all(const std::vector<Job>& jobs, const std::vector<Target>& targets, const Options& options,
                 korvantile::convert::Interruption& interruption, const StandardInput& standard_input, Tally& tally)
{
    const unsigned cores = engine::UsableCores();
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(jobs.size(), options.jobs ? options.jobs : cores));
    std::atomic<std::size_t> next{0};
    std::mutex report;
    std::vector<std::size_t> retry_alone;
    auto worker = [&] {
        for (std::size_t i = next++; i < jobs.size() && !interruption.Signal(); i = next++) {
            const Outcome outcome = korvantile::convert::Convert(jobs[i], options, targets[i], interruption, standard_input);
            const std::lock_guard lock(report);
            if (outcome.interrupted)
                continue;
            if (outcome.out_of_memory && workers > 1)
                retry_alone.push_back(i);
            else
                tally.Report(outcome);
        }
    };
    engine::RunParts(workers, [&](std::size_t) { worker(); });
    std::sort(retry_alone.begin(), retry_alone.end());
    for (const std::size_t i : retry_alone) {
        const Outcome outcome = korvantile::convert::Convert(jobs[i], options, targets[i], interruption, standard_input);
        if (!outcome.interrupted)
            tally.Report(outcome);
    }
}

// --watch: after what the folders held, each picture that arrives in them or below, until a
// signal stops the run. A file converted already and not changed since is skipped, as a resumed
// run skips it.
void watch_and_convert(korvantile::convert::FolderWatch& watch, const Options& options, korvantile::convert::Interruption& interruption,
                       const StandardInput& standard_input, Tally& tally)
{
    // The folder of -r that a path is found under (the nearest, when one holds another).
    auto folder_of = [&](const std::string& path) -> const std::string* {
        const std::string* found = nullptr;
        std::ptrdiff_t steps = 0; // from that folder down to the path
        for (const std::string& folder : options.inputs) {
            const fs::path relative = fs::path(path).lexically_relative(folder);
            const std::ptrdiff_t down = std::distance(relative.begin(), relative.end());
            if (!relative.empty() && *relative.begin() != ".." && (!found || down < steps)) {
                found = &folder;
                steps = down;
            }
        }
        return found;
    };
    while (!interruption.Signal()) {
        const korvantile::convert::FolderWatch::News news = watch.Next(std::chrono::milliseconds(200));
        std::vector<Job> jobs;
        if (news.look_again) {
            jobs = korvantile::convert::JobsFor(options).jobs;
        } else {
            for (const std::string& path : news.settled)
                if (const std::string* folder = folder_of(path); folder && korvantile::convert::LooksLikePicture(path))
                    jobs.push_back(korvantile::convert::JobForFound(*options.directory, *folder, path));
        }
        if (jobs.empty() || (options.all_pages && !each_page_a_job(jobs, standard_input)))
            continue;
        tally.More(jobs.size());
        convert_all(jobs, targets_of(jobs), options, interruption, standard_input, tally);
    }
}

int run(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    // Before any other thread starts, so that every one leaves the signals to it.
    korvantile::convert::Interruption interruption;
    Options options;
    try {
        options = korvantile::convert::ParseOptions({argv + 1, argv + argc});
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "korvantile-convert: %s\n%s\n", e.what(), engine::Tr("Try 'korvantile-convert --help' for more information."));
        return 2;
    }
    if (options.help) {
        std::fputs(korvantile::convert::Usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("korvantile-convert " KORVANTILE_VERSION "\n"
                  "Copyright (C) 2026 Korvantile developers\n"
                  "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
                  "This is free software: you are free to change and redistribute it.\n"
                  "There is NO WARRANTY, to the extent permitted by law.");
        return 0;
    }

    const auto started = std::chrono::steady_clock::now();
    // Watched before they are looked through, so that no picture that arrives meanwhile is missed.
    std::optional<korvantile::convert::FolderWatch> watch;
    try {
        if (options.watch)
            watch.emplace(options.inputs);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "korvantile-convert: %s\n", e.what());
        return 1;
    }
    korvantile::convert::JobList list;
    try {
        list = korvantile::convert::JobsFor(options);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "korvantile-convert: %s\n", e.what());
        return 2;
    }
    for (const std::string& failure : list.failures)
        std::fprintf(stderr, "korvantile-convert: %s\n", failure.c_str());
    // Standard input as the one INPUT: read whole before anything is converted.
    const StandardInput standard_input =
        !options.directory && options.inputs.front() == "-" ? korvantile::convert::StandardInputAsFile() : StandardInput{};
    if (options.all_pages && !each_page_a_job(list.jobs, standard_input))
        return 2;
    const std::vector<Job>& jobs = list.jobs;
    if (options.cmyk_profile)
        if (const std::string refusal = engine::CmykProfileRefusal(*options.cmyk_profile); !refusal.empty()) {
            std::fprintf(stderr, "korvantile-convert: --cmyk-profile: %s\n%s\n", refusal.c_str(),
                         engine::Tr("Try 'korvantile-convert --help' for more information."));
            return 2;
        }
    // JPEG bytes on a terminal are of use to no one, and may upset it.
    if (std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.output == "-"; }) && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "korvantile-convert: %s\n%s\n",
                     engine::Tr("the JPEG is not written to a terminal; send standard output to a file or a pipe"),
                     engine::Tr("Try 'korvantile-convert --help' for more information."));
        return 2;
    }
    const std::vector<Target> targets = targets_of(jobs);
    if (options.directory)
        remove_stale_temporaries(jobs);
    Tally tally(jobs.size(), list.failures.size(), started);
    convert_all(jobs, targets, options, interruption, standard_input, tally);
    if (watch)
        watch_and_convert(*watch, options, interruption, standard_input, tally);
    tally.End(options.summary, list.passed_over, interruption.Signal());
    if (interruption.Signal())
        interruption.EndAsSignalled();
    return tally.Failed() ? 1 : 0;
}

// As GNU programs do: output that could not be written (a full disk, a closed pipe) fails the run,
// the help, the version and the summary included.
int with_standard_output_checked(int status)
{
    const bool failed_before = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fclose(stdout) != 0 || failed_before) {
        if (errno != 0)
            std::fprintf(stderr, "korvantile-convert: %s: %s\n", engine::Tr("write error"), std::strerror(errno));
        else
            std::fprintf(stderr, "korvantile-convert: %s\n", engine::Tr("write error"));
        return status == 0 ? 1 : status;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    fit_malloc_to_address_space_limit();
    return with_standard_output_checked(run(argc, argv));
}
