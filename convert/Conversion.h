// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One picture converted by korvantile-convert, and what became of it.

#include "convert/Interruption.h"
#include "convert/Jobs.h"
#include "convert/Options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvantile::convert {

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

// Where a job's JPEG goes: `others`, the inputs of the other jobs whose JPEG would be the same
// file there, and the step to which the file system keeps times.
struct Target {
    std::vector<std::string> others;
    std::int64_t time_step_ns = 1;
};

// Standard input as the one INPUT: read whole into a file without a name (the decoders read a
// file where they like), and the path to open it by; or why it could not be, for its message.
struct StandardInput {
    std::string path;
    std::string failure;
};
StandardInput StandardInputAsFile();

// A path as the user gave it, for a message: "-" is standard input or output.
std::string ShownPath(const std::string& path, bool output);

// Converts one picture.
Outcome Convert(const Job& job, const Options& options, const Target& target, Interruption& interruption,
                const StandardInput& standard_input);

} // namespace korvantile::convert
