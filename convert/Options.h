// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The command line of korvantile-convert.

#include "engine/core/Picture.h"
#include "engine/core/PictureFormats.h"

#include <optional>
#include <string>
#include <vector>

namespace korvantile::convert {

struct Options {
    int quality = 80;
    bool force = false;
    std::optional<std::string> directory;  // -o: every input goes there as <stem>.jpg
    std::vector<std::string> inputs;       // files, or with -r folders
    std::string output;                     // without -o: the one output file
    std::optional<std::string> files_from;  // --files-from: more inputs, one a line ("-": standard input)
    bool nul_separated = false;             // -0: the list's paths end with a NUL byte, not a new line
    bool recursive = false;                 // -r: the inputs are folders, searched for pictures
    bool watch = false;                     // --watch: and the folders watched for pictures that arrive
    unsigned jobs = 0;                      // -j: pictures converted at once; 0: one a core
    bool strip = false;                     // --strip: no metadata in the JPEGs, only pixels and profile
    bool preserve = false;                  // --preserve: each JPEG with its input's times and permissions
    bool fast = false;                      // --fast: the standard's Huffman tables, not the picture's own
    engine::Chroma chroma = engine::Chroma::kByQuality; // --chroma: 4:4:4 (full) or 4:2:0 (halved)
    std::optional<std::string> cmyk_profile; // --cmyk-profile: for CMYK pictures without a profile
    bool summary = false;                   // --summary: one line of counts at the end
    bool all_pages = false;                 // --all-pages: a JPEG of each page of a TIFF of several
    engine::PictureSize fit;                    // --fit: each picture shrunk to fit in this box (0 × 0: none)
    bool help = false;
    bool version = false;
};

// Reads the arguments (without the program name); throws std::invalid_argument with a sentence
// when they cannot be used.
Options ParseOptions(const std::vector<std::string>& arguments);

// What --help prints.
std::string Usage();

} // namespace korvantile::convert
