#pragma once
// The command line of korvantile-convert.

#include <optional>
#include <string>
#include <vector>

namespace korvantile::convert {

struct Options {
    int quality = 80;
    bool force = false;
    std::optional<std::string> directory; // -o: every input goes there as <stem>.jpg
    std::vector<std::string> inputs;
    std::string output;                    // without -o: the one output file
    bool help = false;
    bool version = false;
};

// Reads the arguments (without the program name); throws std::invalid_argument with a sentence
// when they cannot be used.
Options ParseOptions(const std::vector<std::string>& arguments);

// What --help prints.
std::string Usage();

} // namespace korvantile::convert
