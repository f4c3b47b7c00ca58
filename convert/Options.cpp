// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Options.h"

#include "engine/core/PictureFormats.h"
#include "engine/core/Translation.h"

#include <charconv>
#include <getopt.h>
#include <stdexcept>
#include <string_view>

namespace korvantile::convert {
namespace {

// Reads the command line into an Options, or throws std::invalid_argument with a sentence saying
// what is wrong. ParseOptions lets getopt_long match the arguments against kShortOptions and
// kLongOptions, passes values that need checking to the parse_ functions, and has `refusal` word
// what getopt_long itself rejects. Once the options are in, it checks how they combine and whether
// the file names left over suit the mode, a directory or one INPUT and one OUTPUT. A new option
// needs its table row, its case in the loop and its lines in Usage.
int parse_quality(const std::string& text)
{
    int quality = -1;
    // from_chars skips no spaces and stops at the first character that cannot belong to the
    // number, so it must have reached the end of the text: "80%" stops at the percent sign and is
    // refused. Empty text is an error, and "-5" is read as a number but falls outside the range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), quality);
    if (error != std::errc() || end != text.data() + text.size() || quality < 0 || quality > 100)
        throw std::invalid_argument(engine::Format(engine::Tr("the quality must be a whole number from 0 to 100, not “{0}”"), {text}));
    return quality;
}

unsigned parse_jobs(const std::string& text)
{
    unsigned jobs = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    // Read as unsigned, a minus sign is an error of its own rather than a wrapped number, and a
    // value too large for the type comes back as out of range, so neither gets as far as the
    // limits.
    if (error != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > 1024)
        throw std::invalid_argument(engine::Format(engine::Tr("the number of jobs must be a whole number from 1 to 1024, not “{0}”"), {text}));
    return jobs;
}

// A box to fit pictures in: WIDTHxHEIGHT, each side one a JPEG file can have.
engine::PictureSize parse_box(const std::string& text)
{
    // True only when all of `digits` is one number. `value` may have been written even when the
    // answer is false, as with "12a", so the answer must be looked at first.
    auto whole = [](std::string_view digits, std::int64_t& value) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return error == std::errc() && end == digits.data() + digits.size();
    };
    engine::PictureSize box;
    const std::size_t x = text.find_first_of("xX");
    // The test for a missing x must come first: npos + 1 wraps to 0, and "800" alone would pass as
    // 800 by 800. The first x splits the text, so "800x600x2" leaves "600x2" for the height, which
    // is refused.
    const bool read = x != std::string::npos && whole(std::string_view(text).substr(0, x), box.width) &&
                      whole(std::string_view(text).substr(x + 1), box.height);
    if (!read || box.width < 1 || box.height < 1 || box.width > engine::kLargestJpegSide || box.height > engine::kLargestJpegSide)
        throw std::invalid_argument(engine::Format(engine::Tr("the box to fit must be WIDTHxHEIGHT, two whole numbers from 1 to {0}, "
                                                      "not “{1}”"),
                                               {std::to_string(engine::kLargestJpegSide), text}));
    return box;
}

// The colour a JPEG keeps: 4:4:4 (all of it) or 4:2:0 (halved both ways).
engine::Chroma parse_chroma(const std::string& text)
{
    if (text == "4:4:4")
        return engine::Chroma::kFull;
    if (text == "4:2:0")
        return engine::Chroma::kHalved;
    throw std::invalid_argument(engine::Format(engine::Tr("the chroma must be 4:4:4 or 4:2:0, not “{0}”"), {text}));
}

// The options with a long name only.
enum : int { kFilesFrom = 256, kSummary, kStrip, kPreserve, kFast, kAllPages, kFit, kChroma, kCmykProfile, kWatch, kVersion };

// Every option, as getopt_long takes them: a short option bundles with others (-fq80), a long
// one takes its value after "=" or as the next argument, and any unambiguous beginning of a long
// name stands for it (--qual=80).
constexpr option kLongOptions[] = {
    {"quality", required_argument, nullptr, 'q'},
    {"output-directory", required_argument, nullptr, 'o'},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, '0'},
    {"recursive", no_argument, nullptr, 'r'},
    {"watch", no_argument, nullptr, kWatch},
    {"jobs", required_argument, nullptr, 'j'},
    {"summary", no_argument, nullptr, kSummary},
    {"strip", no_argument, nullptr, kStrip},
    {"preserve", no_argument, nullptr, kPreserve},
    {"fast", no_argument, nullptr, kFast},
    {"all-pages", no_argument, nullptr, kAllPages},
    {"fit", required_argument, nullptr, kFit},
    {"chroma", required_argument, nullptr, kChroma},
    {"cmyk-profile", required_argument, nullptr, kCmykProfile},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
// A colon after a letter means that it takes a value: q, o and j, which must agree with their rows
// in kLongOptions.
constexpr char kShortOptions[] = ":q:o:0rj:fh"; // ":" first: a missing value is told apart

// What getopt_long refused, in a sentence: `given` is the argument it stopped at.
std::string refusal(int what, int option_value, const std::string& given)
{
    const bool long_option = given.starts_with("--");
    const std::string name = long_option ? given.substr(0, given.find('=')) : "-" + std::string(1, static_cast<char>(option_value));
    if (what == ':')
        return engine::Format(engine::Tr("{0} needs a value"), {name});
    if (!long_option)
        return engine::Format(engine::Tr("unknown option “{0}”"), {name});
    // For a long name getopt_long leaves 0 in optopt when the name is unknown or ambiguous, and
    // the option's own value when it knew the option but was given a value it does not take, as in
    // --fast=1.
    if (option_value != 0)
        return engine::Format(engine::Tr("{0} takes no value"), {name});
    std::string candidates;
    int matches = 0;
    // Repeats getopt_long's matching by prefix to tell an ambiguous name from an unknown one.
    // "--f" begins files-from, fast, fit and force, so all four are listed, in table order. The
    // row with a null name ends the loop.
    for (const option* o = kLongOptions; o->name; ++o)
        if (std::string_view(o->name).starts_with(std::string_view(name).substr(2))) {
            candidates += std::string(matches++ ? ", " : "") + "--" + o->name;
        }
    if (matches > 1)
        return engine::Format(engine::Tr("option “{0}” is ambiguous; it may be {1}"), {name, candidates});
    return engine::Format(engine::Tr("unknown option “{0}”"), {name});
}

bool names_a_jpeg(const std::string& path)
{
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "out.d/picture" has no extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return false;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension == "jpg" || extension == "jpeg";
}

} // namespace

// One literal for the whole help text. Nothing in it is derived from the tables or the parse_
// functions, so a changed option, limit or default must be changed here by hand as well.
std::string Usage()
{
    return engine::Tr("Usage: korvantile-convert [-q QUALITY] [--force] INPUT OUTPUT\n"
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
                  "      --watch            with -r: then go on converting each picture that arrives\n"
                  "                         in the FOLDERs or below, once it is written, until stopped\n"
                  "  -j, --jobs N           convert N pictures at once (default: one a core)\n"
                  "      --summary          print the counts at the end: converted, skipped, failed,\n"
                  "                         passed over, seconds\n"
                  "      --strip            write the pixels and the colour profile only, without\n"
                  "                         the camera, place, dates and captions the INPUT holds\n"
                  "      --preserve         give each JPEG its INPUT's modification and access times,\n"
                  "                         and its permissions less any execute bit\n"
                  "      --all-pages        write each page of a TIFF of several as a JPEG of its own,\n"
                  "                         <name>-1.jpg to <name>-N.jpg (without it, the first page)\n"
                  "      --fit WIDTHxHEIGHT shrink each picture to fit inside WIDTH × HEIGHT pixels,\n"
                  "                         its aspect kept; smaller pictures stay as they are\n"
                  "      --fast             code each JPEG with the standard's Huffman tables rather\n"
                  "                         than tables made for its picture: a little faster, and\n"
                  "                         the files about a sixth larger\n"
                  "      --chroma 4:4:4|4:2:0\n"
                  "                         keep the colour at full resolution (4:4:4) or halved both\n"
                  "                         ways (4:2:0); by default full from quality 90, halved below\n"
                  "      --cmyk-profile FILE\n"
                  "                         convert CMYK pictures without a colour profile of their own\n"
                  "                         through this one (default: Ghostscript's press profile)\n"
                  "  -f, --force            replace output files that exist\n"
                  "  -h, --help             show this help\n"
                  "      --version          show the version\n"
                  "\n"
                  "An INPUT of - is read from standard input, an OUTPUT of - written to standard output.\n"
                  "Exit status: 0 when every picture was converted (or skipped), 1 when any was\n"
                  "not, 2 for arguments that cannot be used.\n");
}

// Works in two stages: the loop takes each option alone, then the checks after it look at them
// together, so their order on the command line does not matter to those checks. An option given
// twice keeps its last value, though each value must be valid. getopt_long keeps its state in
// globals, so two threads must not be in here at once.
Options ParseOptions(const std::vector<std::string>& arguments)
{
    Options options;
    // getopt_long works on a copy (it reorders it), from its start each time.
    std::vector<std::string> copy{"korvantile-convert"};
    // The strings must all be in place before their pointers are taken: growing `copy` later could
    // move them and leave `argv` pointing at freed memory. The first element stands for the
    // program's name, which getopt_long passes over.
    copy.insert(copy.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : copy)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(copy.size());
    // 0, not 1, makes glibc's getopt_long start over wholly, forgetting any place inside a bundle
    // of short options where an earlier call stopped with an exception.
    optind = 0;
    // Keeps getopt_long from printing messages of its own; `refusal` words them instead.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr)) != -1;) {
        // optarg is null for an option that takes no value, and a std::string cannot be built from
        // null.
        const std::string value = optarg ? optarg : "";
        switch (c) {
        case 'q': options.quality = parse_quality(value); break;
        case 'o': options.directory = value; break;
        case kFilesFrom: options.files_from = value; break;
        case '0': options.nul_separated = true; break;
        case 'r': options.recursive = true; break;
        case kWatch: options.watch = true; break;
        case 'j': options.jobs = parse_jobs(value); break;
        case kSummary: options.summary = true; break;
        case kStrip: options.strip = true; break;
        case kPreserve: options.preserve = true; break;
        case kFast: options.fast = true; break;
        case kAllPages: options.all_pages = true; break;
        case kFit: options.fit = parse_box(value); break;
        case kChroma: options.chroma = parse_chroma(value); break;
        case kCmykProfile: options.cmyk_profile = value; break;
        case 'f': options.force = true; break;
        case 'h': options.help = true; break;
        case kVersion: options.version = true; break;
        default: throw std::invalid_argument(refusal(c, optopt, argv[static_cast<std::size_t>(optind - 1)]));
        }
    }
    // What is left once getopt_long has moved every option to the front: the files.
    const std::vector<std::string> files(argv.begin() + optind, argv.end() - 1);
    // Help and version need no files, so they leave before the checks that would ask for them,
    // with `inputs` still empty. A bad option value has already thrown by now, even beside --help.
    if (options.help || options.version)
        return options;
    for (const std::string& file : files)
        if (file.empty())
            throw std::invalid_argument(engine::Tr("a file name is empty"));
    if (options.directory && options.directory->empty())
        throw std::invalid_argument(engine::Tr("the output directory's name is empty"));
    // Asked before the files are counted, so "-r scans" hears that DIRECTORY is missing rather
    // than that an OUTPUT is.
    if ((options.recursive || options.files_from) && !options.directory)
        throw std::invalid_argument(engine::Tr("-r and --files-from need -o DIRECTORY"));
    // Past this line --watch implies -r, and by the check above -r implies a directory.
    if (options.watch && !options.recursive)
        throw std::invalid_argument(engine::Tr("--watch watches the FOLDERs of -r, and -r was not given"));
    if (options.files_from && options.files_from->empty())
        throw std::invalid_argument(engine::Tr("the list's name is empty"));
    if (options.nul_separated && !options.files_from)
        throw std::invalid_argument(engine::Tr("-0 says how --files-from's list is separated, and no list was given"));
    // Only the bare "-" is refused; a folder of that name can still be given as "./-".
    if (options.directory && *options.directory == "-")
        throw std::invalid_argument(engine::Tr("standard output (-) cannot be the DIRECTORY the JPEG files go in"));
    if (options.directory) {
        // A list can supply the pictures, so with --files-from the command line may name none,
        // even with -r.
        if (files.empty() && !options.files_from)
            throw std::invalid_argument(options.recursive ? engine::Tr("no folder was given") : engine::Tr("no input picture was given"));
        for (const std::string& file : files)
            if (file == "-")
                throw std::invalid_argument(engine::Tr("standard input (-) can be converted only as the one INPUT to an OUTPUT"));
        options.inputs = files;
    } else {
        // JobsFor takes inputs[0] unchecked when there is no directory, so this is where one input
        // and one output are made certain.
        if (files.size() != 2)
            throw std::invalid_argument(engine::Tr("give one INPUT and one OUTPUT, or -o DIRECTORY and the inputs"));
        if (files[1] != "-" && !names_a_jpeg(files[1]))
            throw std::invalid_argument(
                engine::Format(engine::Tr("the OUTPUT is written as JPEG, so its name must end in .jpg or .jpeg, not “{0}”"), {files[1]}));
        options.inputs = {files[0]};
        options.output = files[1];
    }
    return options;
}

} // namespace korvantile::convert
