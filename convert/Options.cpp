// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Options.h"

#include "engine/Translation.h"

#include <charconv>
#include <stdexcept>

namespace korvantile::convert {
namespace {

int parse_quality(const std::string& text)
{
    int quality = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), quality);
    if (error != std::errc() || end != text.data() + text.size() || quality < 0 || quality > 100)
        throw std::invalid_argument(fw::Format(fw::Tr("the quality must be a whole number from 0 to 100, not “{0}”"), {text}));
    return quality;
}

unsigned parse_jobs(const std::string& text)
{
    unsigned jobs = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    if (error != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > 1024)
        throw std::invalid_argument(fw::Format(fw::Tr("the number of jobs must be a whole number from 1 to 1024, not “{0}”"), {text}));
    return jobs;
}

} // namespace

std::string Usage()
{
    return fw::Tr("Usage: korvantile-convert [-q QUALITY] [--force] INPUT OUTPUT\n"
                  "       korvantile-convert [OPTION...] -o DIRECTORY INPUT...\n"
                  "       korvantile-convert [OPTION...] -o DIRECTORY --files-from LIST [INPUT...]\n"
                  "       korvantile-convert [OPTION...] -o DIRECTORY -r FOLDER...\n"
                  "Converts BMP, PNG and TIFF pictures to JPEG, as Korvantile's window does.\n"
                  "\n"
                  "  -q, --quality QUALITY  JPEG quality from 0 to 100 (default 80)\n"
                  "  -o, --output-directory DIRECTORY\n"
                  "                         write each INPUT as DIRECTORY/<name>.jpg; pictures whose\n"
                  "                         JPEG is there already are skipped, so a run can be resumed\n"
                  "      --files-from LIST  also convert the files listed in LIST, one a line (- for\n"
                  "                         standard input); relative paths keep their folders\n"
                  "  -0, --null             the list's names end with a NUL byte (find -print0)\n"
                  "  -r, --recursive        convert every picture in the FOLDERs and below, each at\n"
                  "                         its own place under DIRECTORY\n"
                  "  -j, --jobs N           convert N pictures at once (default: one a core)\n"
                  "      --summary          print the counts at the end: converted, skipped, failed,\n"
                  "                         passed over, seconds\n"
                  "      --strip            write the pixels and the colour profile only, without\n"
                  "                         the camera, place, dates and captions the INPUT holds\n"
                  "      --fast             code each JPEG with the standard's Huffman tables rather\n"
                  "                         than tables made for its picture: a little faster, and\n"
                  "                         the files about a sixth larger\n"
                  "  -f, --force            replace output files that exist\n"
                  "  -h, --help             show this help\n"
                  "      --version          show the version\n"
                  "\n"
                  "Exit status: 0 when every picture was converted (or skipped), 1 when any was\n"
                  "not, 2 for arguments that cannot be used.\n");
}

Options ParseOptions(const std::vector<std::string>& arguments)
{
    Options options;
    std::vector<std::string> files;
    bool only_files = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto value = [&](const std::string& option) -> std::string {
            if (i + 1 >= arguments.size())
                throw std::invalid_argument(fw::Format(fw::Tr("{0} needs a value"), {option}));
            return arguments[++i];
        };
        if (only_files || argument.empty() || argument[0] != '-' || argument == "-") {
            files.push_back(argument);
        } else if (argument == "--") {
            only_files = true;
        } else if (argument == "-q" || argument == "--quality") {
            options.quality = parse_quality(value(argument));
        } else if (argument.starts_with("--quality=")) {
            options.quality = parse_quality(argument.substr(10));
        } else if (argument == "-o" || argument == "--output-directory") {
            options.directory = value(argument);
        } else if (argument.starts_with("--output-directory=")) {
            options.directory = argument.substr(19);
        } else if (argument == "--files-from") {
            options.files_from = value(argument);
        } else if (argument.starts_with("--files-from=")) {
            options.files_from = argument.substr(13);
        } else if (argument == "-0" || argument == "--null") {
            options.nul_separated = true;
        } else if (argument == "-r" || argument == "--recursive") {
            options.recursive = true;
        } else if (argument == "-j" || argument == "--jobs") {
            options.jobs = parse_jobs(value(argument));
        } else if (argument.starts_with("--jobs=")) {
            options.jobs = parse_jobs(argument.substr(7));
        } else if (argument == "--summary") {
            options.summary = true;
        } else if (argument == "--strip") {
            options.strip = true;
        } else if (argument == "--fast") {
            options.fast = true;
        } else if (argument == "-f" || argument == "--force") {
            options.force = true;
        } else if (argument == "-h" || argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else {
            throw std::invalid_argument(fw::Format(fw::Tr("unknown option “{0}”"), {argument}));
        }
    }
    if (options.help || options.version)
        return options;
    for (const std::string& file : files)
        if (file.empty())
            throw std::invalid_argument(fw::Tr("a file name is empty"));
    if (options.directory && options.directory->empty())
        throw std::invalid_argument(fw::Tr("the output directory's name is empty"));
    if ((options.recursive || options.files_from) && !options.directory)
        throw std::invalid_argument(fw::Tr("-r and --files-from need -o DIRECTORY"));
    if (options.files_from && options.files_from->empty())
        throw std::invalid_argument(fw::Tr("the list's name is empty"));
    if (options.directory) {
        if (files.empty() && !options.files_from)
            throw std::invalid_argument(options.recursive ? fw::Tr("no folder was given") : fw::Tr("no input picture was given"));
        options.inputs = files;
    } else {
        if (files.size() != 2)
            throw std::invalid_argument(fw::Tr("give one INPUT and one OUTPUT, or -o DIRECTORY and the inputs"));
        options.inputs = {files[0]};
        options.output = files[1];
    }
    return options;
}

} // namespace korvantile::convert
