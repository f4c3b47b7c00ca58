#include "convert/Options.h"

#include <charconv>
#include <stdexcept>

namespace korvantile::convert {
namespace {

int parse_quality(const std::string& text)
{
    int quality = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), quality);
    if (error != std::errc() || end != text.data() + text.size() || quality < 0 || quality > 100)
        throw std::invalid_argument("the quality must be a whole number from 0 to 100, not “" + text + "”");
    return quality;
}

} // namespace

std::string Usage()
{
    return "Usage: korvantile-convert [-q QUALITY] [--force] INPUT OUTPUT\n"
           "       korvantile-convert [-q QUALITY] [--force] -o DIRECTORY INPUT...\n"
           "Converts BMP, PNG and TIFF pictures to JPEG, as Korvantile's window does.\n"
           "\n"
           "  -q, --quality QUALITY  JPEG quality from 0 to 100 (default 80)\n"
           "  -o, --output-directory DIRECTORY\n"
           "                         write each INPUT as DIRECTORY/<name>.jpg\n"
           "  -f, --force            replace output files that exist\n"
           "  -h, --help             show this help\n"
           "      --version          show the version\n"
           "\n"
           "Exit status: 0 when every picture was converted, 1 when any was not, 2 for\n"
           "arguments that cannot be used.\n";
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
                throw std::invalid_argument(option + " needs a value");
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
        } else if (argument == "-f" || argument == "--force") {
            options.force = true;
        } else if (argument == "-h" || argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else {
            throw std::invalid_argument("unknown option “" + argument + "”");
        }
    }
    if (options.help || options.version)
        return options;
    for (const std::string& file : files)
        if (file.empty())
            throw std::invalid_argument("a file name is empty");
    if (options.directory && options.directory->empty())
        throw std::invalid_argument("the output directory's name is empty");
    if (options.directory) {
        if (files.empty())
            throw std::invalid_argument("no input picture was given");
        options.inputs = files;
    } else {
        if (files.size() != 2)
            throw std::invalid_argument("give one INPUT and one OUTPUT, or -o DIRECTORY and the inputs");
        options.inputs = {files[0]};
        options.output = files[1];
    }
    return options;
}

} // namespace korvantile::convert
