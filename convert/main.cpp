// SPDX-License-Identifier: GPL-3.0-or-later
// korvantile-convert: the window's picture engine on the command line. Each input is decoded by
// the same operation as the window's open buttons and saved as Picture.Save saves, with the same
// flattening, colour profile and safe writing. Several inputs are converted side by side, one on
// each core (or as many as -j says); into a directory, pictures whose JPEG is there already are
// skipped, so that a run that was stopped can be run again to finish.

#include "convert/Destinations.h"
#include "convert/Interruption.h"
#include "convert/Jobs.h"
#include "convert/Watch.h"
#include "convert/Options.h"
#include "engine/Error.h"
#include "engine/FileDescriptor.h"
#include "engine/FileReference.h"
#include "engine/PictureArrival.h"
#include "engine/PictureFormats.h"
#include "engine/ForkJoin.h"
#include "engine/Resources.h"
#include "engine/SafeFile.h"
#include "engine/TemporaryFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <clocale>
#include <iterator>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using korvantile::convert::Destinations;
using korvantile::convert::Interruption;
using korvantile::convert::Job;
using korvantile::convert::Options;

// What became of one picture: a line to show (why it failed, or what a converted one lost).
struct Outcome {
    std::string line;
    bool failed = false;
    bool skipped = false; // its JPEG was there already
    std::string metadata_unavailable; // why no metadata could be carried, said once a run
    bool out_of_memory = false; // it failed for want of memory
    bool interrupted = false;   // a signal stopped the run while it was converted
    // A CMYK picture without a profile of its own: the one its colours were converted through
    // (empty: none, plain ink arithmetic), said once a run, naming the picture.
    std::optional<std::string> assumed_cmyk_profile;
    std::string input;

    static Outcome Failed(std::string why, bool out_of_memory = false)
    {
        Outcome failed;
        failed.line = std::move(why);
        failed.failed = true;
        failed.out_of_memory = out_of_memory;
        return failed;
    }
    static Outcome Skipped()
    {
        Outcome skipped;
        skipped.skipped = true;
        return skipped;
    }
    static Outcome Interrupted()
    {
        Outcome interrupted;
        interrupted.interrupted = true;
        return interrupted;
    }
};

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
        fw::RemoveStaleTemporaries(folder, names);
}

// A path as the user gave it, for a message: "-" is standard input or output.
std::string shown_path(const std::string& path, bool output)
{
    if (path == "-")
        return output ? fw::Tr("standard output") : fw::Tr("standard input");
    return fw::DisplayPathOf(path);
}

// What the JPEG of a converted picture does not carry of its file: a colour profile or metadata
// too large for a JPEG file, metadata too damaged to read. One line each, or nothing.
std::string what_was_left_out(const fw::Picture& picture, const Job& job)
{
    std::vector<std::string> lines;
    const std::vector<std::string> names{shown_path(job.output, true), shown_path(job.input, false)};
    if (const std::size_t bytes = picture.IccProfile().size(); bytes > fw::kLargestJpegProfile)
        lines.push_back(fw::Format(fw::TrPlural("Saved “{0}” without the colour profile of “{1}”: at {2} byte it is larger than "
                                                "a JPEG file can carry.",
                                                "Saved “{0}” without the colour profile of “{1}”: at {2} bytes it is larger "
                                                "than a JPEG file can carry.",
                                                bytes),
                                   {names[0], names[1], std::to_string(bytes)}));
    if (const auto& metadata = picture.Metadata())
        for (const fw::PictureMetadata::LeftOut& left : metadata->left_out) {
            if (left.damaged)
                lines.push_back(fw::Format(fw::Tr("Saved “{0}” without the {2} metadata of “{1}”: it is damaged."),
                                           {names[0], names[1], left.kind}));
            else if (left.bytes > 0)
                lines.push_back(fw::Format(fw::TrPlural("Saved “{0}” without the {2} metadata of “{1}”: at {3} byte it is larger "
                                                        "than a JPEG file can carry.",
                                                        "Saved “{0}” without the {2} metadata of “{1}”: at {3} bytes it is "
                                                        "larger than a JPEG file can carry.",
                                                        left.bytes),
                                           {names[0], names[1], left.kind, std::to_string(left.bytes)}));
            else
                lines.push_back(fw::Format(fw::Tr("Saved “{0}” without the {2} metadata of “{1}”: it is larger than a JPEG "
                                                  "file can carry."),
                                           {names[0], names[1], left.kind}));
        }
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

// What a picture of several pages, converted without --all-pages, left.
std::string pages_left(const Job& job, int pages)
{
    return fw::Format(fw::TrPlural("Saved “{0}” from the first page of “{1}”; its other {2} page was left (--all-pages "
                                   "converts each).",
                                   "Saved “{0}” from the first page of “{1}”; its other {2} pages were left (--all-pages "
                                   "converts each).",
                                   static_cast<unsigned long>(pages - 1)),
                      {shown_path(job.output, true), shown_path(job.input, false), std::to_string(pages - 1)});
}

std::string exists_already() { return fw::Tr("The file exists already; give --force to replace it."); }

// The headlines of a job's failures, naming the files by the paths the user gave (a tree or a
// parallel run has many a.png) rather than by their names alone.
std::string open_headline(const Job& job)
{
    if (job.one_of_pages)
        return fw::Format(fw::Tr("Could not open page {0} of “{1}”."), {std::to_string(job.page + 1), shown_path(job.input, false)});
    return fw::Format(fw::Tr("Could not open “{0}”."), {shown_path(job.input, false)});
}
std::string save_headline(const Job& job) { return fw::Format(fw::Tr("Could not save “{0}”."), {shown_path(job.output, true)}); }

// An error's sentence, with the job's own headline in place of one that names a file alone.
std::string sentence_of(const fw::Error& e, const Job& job, const std::string& input_path)
{
    const std::string headline = e.Of() == fw::FailureOf::kOpen && e.Path() == input_path    ? open_headline(job)
                                 : e.Of() == fw::FailureOf::kSave && e.Path() == job.output ? save_headline(job)
                                                                                             : e.what();
    std::string sentence = e.Detail().empty() ? headline : headline + " " + e.Detail();
    // For a report of a fault: which of the checks that say the same sentence it was.
    if (!e.Reason().empty() && std::getenv("KORVANTILE_REASONS"))
        sentence += " [" + e.Reason() + "]";
    return sentence;
}

// Standard input as the one INPUT: read whole into a file without a name (the decoders read a
// file where they like), and the path to open it by; or why it could not be, for its message.
struct StandardInput {
    std::string path;
    std::string failure;
};

StandardInput standard_input_as_file()
{
    auto unreadable = [](int error) {
        return StandardInput{{}, fw::Format(fw::Tr("It could not be read: {0}."), {std::strerror(error)})};
    };
    // A closed standard input would otherwise be the descriptor the new file gets.
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0)
        return {{}, fw::Tr("It is closed; give the picture on standard input, or name its file.")};
    const fw::FileDescriptor file(::memfd_create("standard-input", MFD_CLOEXEC));
    if (file.get() < 0)
        return unreadable(errno);
    // No more than a picture this computer could convert can be stored: the file is kept in memory.
    const std::uint64_t most = static_cast<std::uint64_t>(fw::UsableMemory() / 4);
    std::vector<char> buffer(1 << 16);
    std::uint64_t stored = 0;
    std::string start; // the first bytes, which say whether it is a picture at all
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unreadable(errno);
        // What is no picture is refused by its first bytes, before the rest is stored.
        if (start.size() < 8) {
            start.append(buffer.data(), std::min<std::size_t>(8 - start.size(), static_cast<std::size_t>(got)));
            if (start.empty())
                return {{}, fw::Tr("Nothing came on it: it is empty.")};
            if ((start.size() == 8 || got == 0) && fw::FormatOfStart(start) == fw::PictureFormat::kNone)
                return {{}, fw::Tr("It is not a BMP, PNG or TIFF picture.")};
        }
        if (got == 0)
            break;
        if (stored + static_cast<std::uint64_t>(got) > most)
            return {{}, fw::Format(fw::Tr("It holds more than {0} MB, more than this computer can keep of a picture; save it "
                                          "to a file and name that."),
                                   {std::to_string(most >> 20)})};
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(file.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return unreadable(n < 0 ? errno : ENOSPC);
            written += n;
        }
        stored += static_cast<std::uint64_t>(got);
    }
    // Kept open for the run, for reading only: a file open for writing is one that a writer
    // may still change, which the decoder refuses.
    const int reading = ::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDONLY | O_CLOEXEC);
    if (reading < 0)
        return unreadable(errno);
    return {"/proc/self/fd/" + std::to_string(reading), {}};
}

// The other inputs that would be saved under a job's output, for its message: a few by name.
std::string others_named(const std::vector<std::string>& others)
{
    constexpr std::size_t kNamed = 3;
    std::string text;
    for (std::size_t i = 0; i < std::min(others.size(), kNamed); ++i)
        text += (i ? ", " : "") + fw::Format(fw::Tr("“{0}”"), {shown_path(others[i], false)});
    if (others.size() > kNamed)
        text += ", " + fw::Format(fw::TrPlural("and {0} more", "and {0} more", others.size() - kNamed),
                                  {std::to_string(others.size() - kNamed)});
    return text;
}

// Where a job's JPEG goes: `others`, the inputs of the other jobs whose JPEG would be the same
// file there, and the step to which the file system keeps times.
struct Target {
    std::vector<std::string> others;
    std::int64_t time_step_ns = 1;
};

// Converts one picture.
Outcome convert(const Job& job, const Options& options, const Target& target, Interruption& interruption,
                const StandardInput& standard_input)
{
    const fw::FileReference output(job.output);
    const std::string input = job.input == "-" ? standard_input.path : job.input;
    try {
        if (input.empty())
            throw fw::Error(open_headline(job), standard_input.failure);
        if (!target.others.empty())
            throw fw::Error(save_headline(job),
                            fw::Format(fw::Tr("Several inputs would be saved under this name: “{0}”, and also {1}."),
                                       {shown_path(job.input, false), others_named(target.others)}));
        std::error_code ignored;
        if (job.output != "-" && fs::is_directory(fs::status(job.output, ignored)))
            throw fw::Error(save_headline(job), fw::Tr("It is a folder, not a file."));
        // Into a directory, a finished JPEG that is there already is a picture done by an earlier
        // run, and one that is not is made again; a single OUTPUT is replaced only when asked.
        auto existing = fw::Existing::kKept;
        std::optional<fw::PictureSize> earlier;
        if (!options.force && job.output != "-" && fs::exists(fs::symlink_status(job.output, ignored))) {
            if (!options.directory)
                throw fw::Error(save_headline(job), exists_already());
            earlier = korvantile::convert::FinishedEarlier(job.output, job.input, target.time_step_ns);
            existing = fw::Existing::kReplaced;
        }
        if (options.force)
            existing = fw::Existing::kReplaced;
        if (options.directory) {
            std::error_code error;
            fs::create_directories(fs::path(job.output).parent_path(), error);
            if (error)
                throw fw::Error(save_headline(job), fw::Format(fw::Tr("Its folder could not be made: {0}."), {error.message()}));
        }
        // The times and permissions the JPEG takes over, as they are before the picture is read.
        const std::optional<fw::SourceAttributes> like =
            options.preserve && job.input != "-" ? fw::SourceAttributesOf(input) : std::nullopt;
        // Decoding and encoding overlap: each row is encoded as soon as it has been read.
        const auto arrival = fw::FileReference(input).OpenAsArrivingPicture(
            {.largest_side = fw::kLargestJpegSide,
             .with_metadata = !options.strip,
             .page = job.page,
             .fit = options.fit,
             .cmyk_profile = options.cmyk_profile ? *options.cmyk_profile : fw::kStandardCmykProfile});
        // A JPEG of the size this conversion would write is the earlier run's; of another size it
        // is some other picture's (another page, another --fit, a file of the user's) and is
        // made again. The decode has then read the headers and a few rows at most.
        if (earlier) {
            const fw::PicturePtr picture = arrival->Picture();
            if (fw::PictureSize{picture->Width(), picture->Height()} == *earlier) {
                arrival->Cancel();
                return Outcome::Skipped();
            }
        }
        // A signal cancels the picture where it is (at once, if one has come already): its JPEG
        // is not written.
        const std::stop_callback on_signal(interruption.StopToken(), [&arrival] { arrival->Cancel(); });
        const fw::JpegCoding coding{options.fast ? fw::HuffmanTables::kStandard : fw::HuffmanTables::kOptimal, options.chroma};
        try {
            if (job.output == "-")
                fw::WriteArrivingPicture(*arrival, STDOUT_FILENO, save_headline(job), options.quality, coding);
            else
                fw::SaveArrivingPicture(*arrival, output, fw::Picture::kFormatJPEG, options.quality, existing, coding, like ? &*like : nullptr);
        } catch (const fw::FileExistsError&) {
            // Another run, into the same folder, saved it meanwhile.
            if (options.directory)
                return Outcome::Skipped();
            throw fw::Error(save_headline(job), exists_already());
        } catch (const fw::Error&) {
            if (interruption.Signal())
                return Outcome::Interrupted();
            throw;
        }
        const auto picture = arrival->Picture();
        std::string lines = what_was_left_out(*picture, job);
        if (!options.all_pages)
            if (const int pages = fw::FileReference(input).Pages(); pages > 1)
                lines += (lines.empty() ? "" : "\n") + pages_left(job, pages);
        Outcome converted;
        converted.line = lines;
        if (picture->Metadata())
            converted.metadata_unavailable = picture->Metadata()->unavailable;
        converted.assumed_cmyk_profile = picture->AssumedCmykProfile();
        converted.input = shown_path(job.input, false);
        return converted;
    } catch (const fw::OutOfMemoryError& e) {
        return Outcome::Failed(sentence_of(e, job, input), true);
    } catch (const fw::Error& e) {
        return Outcome::Failed(sentence_of(e, job, input));
    } catch (const std::bad_alloc&) {
        return Outcome::Failed(open_headline(job) + " " + fw::Tr("There is not enough memory."), true);
    } catch (const std::exception& e) {
        return Outcome::Failed(e.what());
    }
}

// A length of time for a person: "1 h 05 min", "4 min 10 s", "12 s".
std::string duration_for_a_person(double seconds)
{
    const long whole = std::lround(seconds);
    char text[32];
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
    const std::string counts = fw::Format(fw::Tr("{0} / {1} done"), {std::to_string(done), std::to_string(total)});
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds < 1 || done == 0)
        return counts;
    const double rate = static_cast<double>(done) / seconds;
    char pace[32];
    std::snprintf(pace, sizeof pace, rate < 10 ? "%.1f" : "%.0f", rate); // in the locale's own digits
    return fw::Format(fw::Tr("{0}, {1} a second, about {2} left"),
                      {counts, pace, duration_for_a_person(static_cast<double>(total - done) / rate)});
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
        const int count = fw::FileReference(job.input == "-" ? standard_input.path : job.input).Pages();
        if (count > 1 && job.output == "-") {
            std::fprintf(stderr, "korvantile-convert: %s\n",
                         fw::Format(fw::Tr("--all-pages makes a JPEG file of each of the {0} pages of “{1}”, so the OUTPUT "
                                           "must name a file, not standard output (-)"),
                                    {std::to_string(count), shown_path(job.input, false)})
                             .c_str());
            std::fprintf(stderr, "%s\n", fw::Tr("Try 'korvantile-convert --help' for more information."));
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

// What the run has done so far, said as each picture is done (its lines, and the progress on a
// terminal), and at the end (the summary, and a signal that stopped it).
class Tally {
public:
    Tally(std::size_t jobs, std::size_t failed_before, std::chrono::steady_clock::time_point started)
        : m_jobs(jobs), m_failed(failed_before), m_started(started), m_show_progress(jobs > 1 && isatty(STDERR_FILENO)) {}

    void Report(const Outcome& outcome)
    {
        ++m_done;
        m_failed += outcome.failed;
        m_skipped += outcome.skipped;
        m_converted += !outcome.failed && !outcome.skipped;
        // Every line says whose it is.
        const char* over_progress = m_show_progress ? "\r\033[K" : "";
        for (std::size_t from = 0; from < outcome.line.size();) {
            const std::size_t end = std::min(outcome.line.find('\n', from), outcome.line.size());
            std::fprintf(stderr, "%skorvantile-convert: %s\n", over_progress, outcome.line.substr(from, end - from).c_str());
            from = end + 1;
        }
        if (!outcome.metadata_unavailable.empty() && !m_metadata_unavailable_said) { // once a run
            m_metadata_unavailable_said = true;
            std::fprintf(stderr, "%skorvantile-convert: %s\n", over_progress,
                         fw::Format(fw::Tr("the JPEG files are saved without the pictures' metadata (EXIF, XMP and "
                                           "IPTC): {0}."),
                                    {outcome.metadata_unavailable})
                             .c_str());
        }
        if (outcome.assumed_cmyk_profile && !m_assumed_cmyk_profile_said) { // once a run
            m_assumed_cmyk_profile_said = true;
            const std::string& profile = *outcome.assumed_cmyk_profile;
            std::fprintf(stderr, "%skorvantile-convert: %s\n", over_progress,
                         (profile.empty()
                              ? fw::Format(fw::Tr("“{0}” is in CMYK without a colour profile of its own: it was converted by plain ink "
                                                  "arithmetic, its strong colours too bright, as such pictures are in this run, for no "
                                                  "standard press profile is installed (Debian's libgs-common has one; --cmyk-profile "
                                                  "names another)."),
                                           {outcome.input})
                              : fw::Format(fw::Tr("“{0}” is in CMYK without a colour profile of its own: it was converted through "
                                                  "“{1}”, a standard press profile, as such pictures are in this run (--cmyk-profile "
                                                  "chooses another)."),
                                           {outcome.input, profile}))
                             .c_str());
        }
        if (m_show_progress)
            std::fprintf(stderr, "\r\033[K%s", progress(m_done, m_jobs, std::chrono::steady_clock::now() - m_started).c_str());
    }

    // The last things said: the summary when asked for, then a signal that stopped the run.
    void End(bool summary, std::size_t passed_over, int signal) const
    {
        if (m_show_progress)
            std::fputc('\n', stderr);
        if (summary) {
            // The same in every locale: for scripts, with a decimal point.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
            char number[32];
            const auto written = std::to_chars(number, number + sizeof number, seconds, std::chars_format::fixed, 2);
            std::printf("converted=%zu skipped=%zu failed=%zu passed-over=%zu seconds=%.*s\n", m_converted, m_skipped, m_failed,
                        passed_over, static_cast<int>(written.ptr - number), number);
        }
        if (signal) {
            std::fflush(stdout);
            std::fprintf(stderr, "korvantile-convert: %s\n",
                         fw::Format(fw::Tr("stopped by {0}, {1} of {2} pictures done; the same command again converts the "
                                           "rest."),
                                    {signal == SIGINT ? "SIGINT" : "SIGTERM", std::to_string(m_done), std::to_string(m_jobs)})
                             .c_str());
        }
    }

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

// Converts the jobs on as many workers as there are cores to use (or --jobs), this thread one of
// them. A picture that ran out of memory while other pictures were converted beside it is tried
// again once they are done, alone, before it counts as failed.
void convert_all(const std::vector<Job>& jobs, const std::vector<Target>& targets, const Options& options,
                 korvantile::convert::Interruption& interruption, const StandardInput& standard_input, Tally& tally)
{
    const unsigned cores = fw::UsableCores();
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(jobs.size(), options.jobs ? options.jobs : cores));
    std::atomic<std::size_t> next{0};
    std::mutex report;
    std::vector<std::size_t> retry_alone;
    auto worker = [&] {
        for (std::size_t i = next++; i < jobs.size() && !interruption.Signal(); i = next++) {
            const Outcome outcome = convert(jobs[i], options, targets[i], interruption, standard_input);
            const std::lock_guard lock(report);
            if (outcome.interrupted)
                continue;
            if (outcome.out_of_memory && workers > 1)
                retry_alone.push_back(i);
            else
                tally.Report(outcome);
        }
    };
    fw::RunParts(workers, [&](std::size_t) { worker(); });
    std::sort(retry_alone.begin(), retry_alone.end());
    for (const std::size_t i : retry_alone) {
        const Outcome outcome = convert(jobs[i], options, targets[i], interruption, standard_input);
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
        std::fprintf(stderr, "korvantile-convert: %s\n%s\n", e.what(), fw::Tr("Try 'korvantile-convert --help' for more information."));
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
        !options.directory && options.inputs.front() == "-" ? standard_input_as_file() : StandardInput{};
    if (options.all_pages && !each_page_a_job(list.jobs, standard_input))
        return 2;
    const std::vector<Job>& jobs = list.jobs;
    if (options.cmyk_profile)
        if (const std::string refusal = fw::CmykProfileRefusal(*options.cmyk_profile); !refusal.empty()) {
            std::fprintf(stderr, "korvantile-convert: --cmyk-profile: %s\n%s\n", refusal.c_str(),
                         fw::Tr("Try 'korvantile-convert --help' for more information."));
            return 2;
        }
    // JPEG bytes on a terminal are of use to no one, and may upset it.
    if (std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.output == "-"; }) && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "korvantile-convert: %s\n%s\n",
                     fw::Tr("the JPEG is not written to a terminal; send standard output to a file or a pipe"),
                     fw::Tr("Try 'korvantile-convert --help' for more information."));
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
            std::fprintf(stderr, "korvantile-convert: %s: %s\n", fw::Tr("write error"), std::strerror(errno));
        else
            std::fprintf(stderr, "korvantile-convert: %s\n", fw::Tr("write error"));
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
