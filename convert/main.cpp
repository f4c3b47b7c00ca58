// korvantile-convert: the window's picture engine on the command line. Each input is decoded by
// the same operation as the window's open buttons and saved by the same Picture.Save, with the
// same flattening, colour profile and safe writing. Several inputs are converted two at a time,
// one on each core.

#include "convert/Options.h"
#include "engine/Error.h"
#include "engine/FileReference.h"
#include "engine/codecs/JpegEncoder.h"
#include "engine/PictureArrival.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using korvantile::convert::Options;

struct Job {
    std::string input;
    std::string output;
};

// One name for each file however the path spells it, so that two inputs for one output are
// found; the path as written when it cannot be examined (the save then says why).
std::string identity_of(const std::string& path)
{
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    if (!error)
        return canonical.string();
    const fs::path absolute = fs::absolute(path, error);
    return (error ? fs::path(path) : absolute).lexically_normal().string();
}

std::vector<Job> jobs_for(const Options& options)
{
    if (!options.directory)
        return {{options.inputs[0], options.output}};
    std::vector<Job> jobs;
    for (const std::string& input : options.inputs)
        jobs.push_back({input, (fs::path(*options.directory) / fs::path(input).stem()).string() + ".jpg"});
    return jobs;
}

// What became of one picture: a line to show (why it failed, or what a converted one lost).
struct Outcome {
    std::string line;
    bool failed = false;
};

// Converts one picture.
Outcome convert(const Job& job, const Options& options, const std::map<std::string, int>& claims)
{
    const fw::FileReference output(job.output);
    try {
        if (claims.at(identity_of(job.output)) > 1)
            throw fw::Error(output.SaveHeadline(), "Several inputs would be saved under this name.");
        std::error_code ignored;
        if (fs::is_directory(fs::status(job.output, ignored)))
            throw fw::Error(output.SaveHeadline(), "It is a folder, not a file.");
        if (!options.force && fs::exists(fs::symlink_status(job.output, ignored)))
            throw fw::Error(output.SaveHeadline(), "The file exists already; give --force to replace it.");
        // Decoding and encoding overlap: each row is encoded as soon as it has been read.
        const auto arrival = fw::FileReference(job.input).OpenAsArrivingPicture(fw::kLargestJpegSide);
        fw::SaveArrivingPicture(*arrival, output, fw::Picture::kFormatJPEG, options.quality);
        const auto picture = arrival->Picture();
        if (picture->IccProfile().size() > fw::kLargestJpegProfile)
            return {"Saved “" + output.DisplayName() + "” without the colour profile of “" +
                   fw::FileReference(job.input).DisplayName() + "”: at " + std::to_string(picture->IccProfile().size()) +
                   " bytes it is larger than a JPEG file can carry."};
        return {};
    } catch (const fw::Error& e) {
        return {std::string(e.what()) + " " + e.Detail(), true};
    } catch (const std::bad_alloc&) {
        return {fw::FileReference(job.input).OpenHeadline() + " There is not enough memory.", true};
    } catch (const std::exception& e) {
        return {e.what(), true};
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = korvantile::convert::ParseOptions({argv + 1, argv + argc});
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "korvantile-convert: %s\n%s", e.what(), korvantile::convert::Usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(korvantile::convert::Usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("korvantile-convert " KORVANTILE_VERSION);
        return 0;
    }

    const std::vector<Job> jobs = jobs_for(options);
    // How many inputs would be saved under each output file.
    std::map<std::string, int> claims;
    for (const Job& job : jobs)
        ++claims[identity_of(job.output)];

    const bool show_progress = jobs.size() > 1 && isatty(STDERR_FILENO);
    std::atomic<std::size_t> next{0};
    std::size_t done = 0, failed = 0;
    std::mutex report;
    auto worker = [&] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            const Outcome outcome = convert(jobs[i], options, claims);
            const std::lock_guard lock(report);
            ++done;
            failed += outcome.failed;
            if (!outcome.line.empty())
                std::fprintf(stderr, "%s%s\n", show_progress ? "\r\033[K" : "", outcome.line.c_str());
            if (show_progress)
                std::fprintf(stderr, "\r%zu / %zu converted", done - failed, jobs.size());
        }
    };
    const unsigned workers = std::min<std::size_t>(jobs.size(), std::max(1u, std::min(2u, std::thread::hardware_concurrency())));
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i)
        threads.emplace_back(worker);
    worker();
    for (auto& thread : threads)
        thread.join();
    if (show_progress)
        std::fputc('\n', stderr);
    return failed == 0 ? 0 : 1;
}
