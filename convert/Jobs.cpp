// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Jobs.h"

#include "engine/FileReference.h"
#include "engine/codecs/PictureDecoder.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>

namespace korvantile::convert {
namespace {

namespace fs = std::filesystem;

// Turns the parsed options into a flat list of input and output paths, without decoding or writing
// a picture. Without a directory there is one job; with one, the jobs from the command line or the
// searched folders come first and those from the list file after them. Outputs get their extension
// replaced, so a.png and a.bmp both become a.jpg; such clashes stay in the list for the caller to
// settle. A folder that cannot be searched is noted and the rest go on, while an unreadable list
// throws.
std::string as_jpeg(fs::path path) { return path.replace_extension(".jpg").string(); }

// Where a picture given by this path goes under the directory: at the same relative path when it
// stays below the current folder, by its name alone otherwise.
std::string output_under(const fs::path& directory, const fs::path& input)
{
    // Normalising works on the text alone: ./a/b.png becomes a/b.png and stays below, while
    // a/../../b.png becomes ../b.png and keeps only its name.
    const fs::path relative = input.lexically_normal();
    const bool stays_below = relative.is_relative() && !relative.empty() && *relative.begin() != "..";
    return as_jpeg(directory / (stays_below ? relative : input.filename()));
}

std::vector<std::string> read_list(const std::string& name, bool nul_separated)
{
    std::ifstream file;
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file)
            throw std::invalid_argument(fw::Format(fw::Tr("the list “{0}” cannot be read"), {name}));
    }
    std::istream& in = name == "-" ? std::cin : file;
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line, nul_separated ? '\0' : '\n');) {
        // Drops the carriage return of a list with Windows line ends. In a NUL-separated list it
        // may be part of the name, so it stays.
        if (!nul_separated && !line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            paths.push_back(line);
    }
    return paths;
}

} // namespace

bool LooksLikePicture(const std::string& path)
{
    std::array<char, 8> start{};
    std::ifstream file(path, std::ios::binary);
    file.read(start.data(), start.size());
    // gcount passes on just the bytes really read, so the zeros filling the array are not taken
    // for the contents of a short file.
    return fw::FormatOfStart({start.data(), static_cast<std::size_t>(file.gcount())}) != fw::PictureFormat::kNone;
}

JobList JobsFor(const Options& options)
{
    JobList list;
    if (!options.directory) {
        // Relies on ParseOptions, which allows no directory only with exactly one input and one
        // output.
        list.jobs.push_back({options.inputs[0], options.output});
        return list;
    }
    const fs::path directory(*options.directory);
    if (options.recursive) {
        for (const std::string& folder : options.inputs) {
            std::error_code error;
            fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
            if (error) {
                list.failures.push_back(fw::Format(fw::Tr("Could not search “{0}”."), {fw::DisplayNameOf(folder)}) + " " +
                                        (fs::exists(folder) ? fw::Tr("It is not a folder that can be read.")
                                                            : fw::Tr("It does not exist.")));
                continue;
            }
            // A failed increment sets error and turns the iterator into the end, which stops the
            // loop; the check after it then reports the folder as partly searched. Jobs found
            // before that are kept.
            for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (!it->is_regular_file(error))
                    continue;
                const std::string path = it->path().string();
                if (!LooksLikePicture(path)) {
                    ++list.passed_over;
                    continue;
                }
                // For the folder in, in/a/b.png becomes a/b.png and then DIRECTORY/a/b.jpg.
                list.jobs.push_back({path, as_jpeg(directory / it->path().lexically_relative(folder))});
            }
            if (error)
                list.failures.push_back(fw::Format(fw::Tr("Could not search all of “{0}”: {1}."), {fw::DisplayNameOf(folder), error.message()}));
        }
    } else {
        for (const std::string& input : options.inputs)
            list.jobs.push_back({input, as_jpeg(directory / fs::path(input).filename())});
    }
    if (options.files_from)
        for (const std::string& input : read_list(*options.files_from, options.nul_separated))
            list.jobs.push_back({input, output_under(directory, input)});
    return list;
}

} // namespace korvantile::convert
