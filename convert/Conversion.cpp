// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Conversion.h"

#include "convert/Destinations.h"
#include "engine/core/Error.h"
#include "engine/core/FileDescriptor.h"
#include "engine/core/PictureArrival.h"
#include "engine/core/PictureFormats.h"
#include "engine/core/Resources.h"
#include "engine/front/FileReference.h"
#include "engine/front/SafeFile.h"
#include "engine/front/Saving.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stop_token>
#include <sys/mman.h>
#include <unistd.h>

namespace korvantile::convert {
namespace {

namespace fs = std::filesystem;

// What the JPEG of a converted picture does not carry of its file: a colour profile or metadata
// too large for a JPEG file, metadata too damaged to read. One line each, or nothing.
std::string what_was_left_out(const engine::Picture& picture, const Job& job)
{
    std::vector<std::string> lines;
    const std::vector<std::string> names{ShownPath(job.output, true), ShownPath(job.input, false)};
    if (const std::size_t bytes = picture.IccProfile().size(); bytes > engine::kLargestJpegProfile)
        lines.push_back(engine::Format(engine::TrPlural("Saved “{0}” without the colour profile of “{1}”: at {2} byte it is larger than "
                                                "a JPEG file can carry.",
                                                "Saved “{0}” without the colour profile of “{1}”: at {2} bytes it is larger "
                                                "than a JPEG file can carry.",
                                                bytes),
                                   {names[0], names[1], std::to_string(bytes)}));
    if (const auto& metadata = picture.Metadata())
        for (const engine::PictureMetadata::LeftOut& left : metadata->left_out) {
            if (left.damaged)
                lines.push_back(engine::Format(engine::Tr("Saved “{0}” without the {2} metadata of “{1}”: it is damaged."),
                                           {names[0], names[1], left.kind}));
            else if (left.bytes > 0)
                lines.push_back(engine::Format(engine::TrPlural("Saved “{0}” without the {2} metadata of “{1}”: at {3} byte it is larger "
                                                        "than a JPEG file can carry.",
                                                        "Saved “{0}” without the {2} metadata of “{1}”: at {3} bytes it is "
                                                        "larger than a JPEG file can carry.",
                                                        left.bytes),
                                           {names[0], names[1], left.kind, std::to_string(left.bytes)}));
            else
                lines.push_back(engine::Format(engine::Tr("Saved “{0}” without the {2} metadata of “{1}”: it is larger than a JPEG "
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
    return engine::Format(engine::TrPlural("Saved “{0}” from the first page of “{1}”; its other {2} page was left (--all-pages "
                                   "converts each).",
                                   "Saved “{0}” from the first page of “{1}”; its other {2} pages were left (--all-pages "
                                   "converts each).",
                                   static_cast<unsigned long>(pages - 1)),
                      {ShownPath(job.output, true), ShownPath(job.input, false), std::to_string(pages - 1)});
}

std::string exists_already() { return engine::Tr("The file exists already; give --force to replace it."); }

// The headlines of a job's failures, naming the files by the paths the user gave (a tree or a
// parallel run has many a.png) rather than by their names alone.
std::string open_headline(const Job& job)
{
    if (job.one_of_pages)
        return engine::Format(engine::Tr("Could not open page {0} of “{1}”."), {std::to_string(job.page + 1), ShownPath(job.input, false)});
    return engine::Format(engine::Tr("Could not open “{0}”."), {ShownPath(job.input, false)});
}
std::string save_headline(const Job& job) { return engine::Format(engine::Tr("Could not save “{0}”."), {ShownPath(job.output, true)}); }

// An error's sentence, with the job's own headline in place of one that names a file alone.
std::string sentence_of(const engine::Error& e, const Job& job, const std::string& input_path)
{
    const std::string headline = e.Of() == engine::FailureOf::kOpen && e.Path() == input_path    ? open_headline(job)
                                 : e.Of() == engine::FailureOf::kSave && e.Path() == job.output ? save_headline(job)
                                                                                             : e.what();
    std::string sentence = e.Detail().empty() ? headline : headline + " " + e.Detail();
    // For a report of a fault: which of the checks that say the same sentence it was.
    if (!e.Reason().empty() && std::getenv("KORVANTILE_REASONS"))
        sentence += " [" + e.Reason() + "]";
    return sentence;
}

// The other inputs that would be saved under a job's output, for its message: a few by name.
std::string others_named(const std::vector<std::string>& others)
{
    constexpr std::size_t kNamed = 3;
    std::string text;
    for (std::size_t i = 0; i < std::min(others.size(), kNamed); ++i)
        text += (i ? ", " : "") + engine::Format(engine::Tr("“{0}”"), {ShownPath(others[i], false)});
    if (others.size() > kNamed)
        text += ", " + engine::Format(engine::TrPlural("and {0} more", "and {0} more", others.size() - kNamed),
                                  {std::to_string(others.size() - kNamed)});
    return text;
}

} // namespace

std::string ShownPath(const std::string& path, bool output)
{
    if (path == "-")
        return output ? engine::Tr("standard output") : engine::Tr("standard input");
    return engine::DisplayPathOf(path);
}

StandardInput StandardInputAsFile()
{
    auto unreadable = [](int error) {
        return StandardInput{{}, engine::Format(engine::Tr("It could not be read: {0}."), {std::strerror(error)})};
    };
    // A closed standard input would otherwise be the descriptor the new file gets.
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0)
        return {{}, engine::Tr("It is closed; give the picture on standard input, or name its file.")};
    const engine::FileDescriptor file(::memfd_create("standard-input", MFD_CLOEXEC));
    if (file.get() < 0)
        return unreadable(errno);
    // No more than a picture this computer could convert can be stored: the file is kept in memory.
    const std::uint64_t most = static_cast<std::uint64_t>(engine::UsableMemory() / 4);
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
                return {{}, engine::Tr("Nothing came on it: it is empty.")};
            if ((start.size() == 8 || got == 0) && engine::FormatOfStart(start) == engine::PictureFormat::kNone)
                return {{}, engine::Tr("It is not a BMP, PNG or TIFF picture.")};
        }
        if (got == 0)
            break;
        if (stored + static_cast<std::uint64_t>(got) > most)
            return {{}, engine::Format(engine::Tr("It holds more than {0} MB, more than this computer can keep of a picture; save it "
                                          "to a file and name that."),
                                   {std::to_string(most >> 20)})};
        if (const int error = engine::WriteAll(file.get(), buffer.data(), static_cast<std::size_t>(got)))
            return unreadable(error);
        stored += static_cast<std::uint64_t>(got);
    }
    // Kept open for the run, for reading only: a file open for writing is one that a writer
    // may still change, which the decoder refuses.
    const int reading = ::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDONLY | O_CLOEXEC);
    if (reading < 0)
        return unreadable(errno);
    return {"/proc/self/fd/" + std::to_string(reading), {}};
}

Outcome Convert(const Job& job, const Options& options, const Target& target, Interruption& interruption,
                const StandardInput& standard_input)
{
    const engine::FileReference output(job.output);
    const std::string input = job.input == "-" ? standard_input.path : job.input;
    try {
        if (input.empty())
            throw engine::Error(open_headline(job), standard_input.failure);
        if (!target.others.empty())
            throw engine::Error(save_headline(job),
                            engine::Format(engine::Tr("Several inputs would be saved under this name: “{0}”, and also {1}."),
                                       {ShownPath(job.input, false), others_named(target.others)}));
        std::error_code ignored;
        if (job.output != "-" && fs::is_directory(fs::status(job.output, ignored)))
            throw engine::Error(save_headline(job), engine::Tr("It is a folder, not a file."));
        // Into a directory, a finished JPEG that is there already is a picture done by an earlier
        // run, and one that is not is made again; a single OUTPUT is replaced only when asked.
        auto existing = engine::Existing::kKept;
        std::optional<engine::PictureSize> earlier;
        if (!options.force && job.output != "-" && fs::exists(fs::symlink_status(job.output, ignored))) {
            if (!options.directory)
                throw engine::Error(save_headline(job), exists_already());
            earlier = korvantile::convert::FinishedEarlier(job.output, job.input, target.time_step_ns);
            existing = engine::Existing::kReplaced;
        }
        if (options.force)
            existing = engine::Existing::kReplaced;
        if (options.directory) {
            std::error_code error;
            fs::create_directories(fs::path(job.output).parent_path(), error);
            if (error)
                throw engine::Error(save_headline(job), engine::Format(engine::Tr("Its folder could not be made: {0}."), {error.message()}));
        }
        // The times and permissions the JPEG takes over, as they are before the picture is read.
        const std::optional<engine::SourceAttributes> like =
            options.preserve && job.input != "-" ? engine::SourceAttributesOf(input) : std::nullopt;
        // Decoding and encoding overlap: each row is encoded as soon as it has been read.
        const auto arrival = engine::FileReference(input).OpenAsArrivingPicture(
            {.largest_side = engine::kLargestJpegSide,
             .with_metadata = !options.strip,
             .page = job.page,
             .fit = options.fit,
             .cmyk_profile = options.cmyk_profile ? *options.cmyk_profile : engine::kStandardCmykProfile});
        // A JPEG of the size this conversion would write is the earlier run's; of another size it
        // is some other picture's (another page, another --fit, a file of the user's) and is
        // made again. The decode has then read the headers and a few rows at most.
        if (earlier) {
            const engine::PicturePtr picture = arrival->Picture();
            if (engine::PictureSize{picture->Width(), picture->Height()} == *earlier) {
                arrival->Cancel();
                return Outcome::Skipped();
            }
        }
        // A signal cancels the picture where it is (at once, if one has come already): its JPEG
        // is not written.
        const std::stop_callback on_signal(interruption.StopToken(), [&arrival] { arrival->Cancel(); });
        const engine::JpegCoding coding{options.fast ? engine::HuffmanTables::kStandard : engine::HuffmanTables::kOptimal, options.chroma};
        try {
            if (job.output == "-")
                engine::WriteArrivingPicture(*arrival, STDOUT_FILENO, save_headline(job), options.quality, coding);
            else
                engine::SaveArrivingPicture(*arrival, output, engine::Picture::kFormatJPEG, options.quality, existing, coding, like ? &*like : nullptr);
        } catch (const engine::FileExistsError&) {
            // Another run, into the same folder, saved it meanwhile.
            if (options.directory)
                return Outcome::Skipped();
            throw engine::Error(save_headline(job), exists_already());
        } catch (const engine::Error&) {
            if (interruption.Signal())
                return Outcome::Interrupted();
            throw;
        }
        const auto picture = arrival->Picture();
        std::string lines = what_was_left_out(*picture, job);
        if (!options.all_pages)
            if (const int pages = engine::FileReference(input).Pages(); pages > 1)
                lines += (lines.empty() ? "" : "\n") + pages_left(job, pages);
        Outcome converted;
        converted.line = lines;
        if (picture->Metadata())
            converted.metadata_unavailable = picture->Metadata()->unavailable;
        converted.assumed_cmyk_profile = picture->AssumedCmykProfile();
        converted.input = ShownPath(job.input, false);
        return converted;
    } catch (const engine::OutOfMemoryError& e) {
        return Outcome::Failed(sentence_of(e, job, input), true);
    } catch (const engine::Error& e) {
        return Outcome::Failed(sentence_of(e, job, input));
    } catch (const std::bad_alloc&) {
        return Outcome::Failed(open_headline(job) + " " + engine::Tr("There is not enough memory."), true);
    } catch (const std::exception& e) {
        return Outcome::Failed(e.what());
    }
}

} // namespace korvantile::convert
