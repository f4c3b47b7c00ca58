// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the JPEG files go, as their file systems see it: which outputs are one file there (by
// name, by the file system's folding of case, or by being one file under two names), and to what
// step it keeps a file's modification time.

#include "engine/TemporaryFile.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>

namespace korvantile::convert {

class Destinations {
public:
    struct Place {
        std::string identity;          // equal for two paths exactly when they name one file
        std::int64_t time_step_ns = 1; // of the file system the file is (or will be) on
    };

    // The place of the file at `path` ("-": standard output). Looks at the folders on the way, and
    // at a folder not seen before by making a file there and removing it (fw::ProbeFolder).
    Place Of(const std::string& path);

private:
    std::map<std::pair<dev_t, ino_t>, fw::FolderTraits> m_folders;
};

// Whether the JPEG at `output` is one that an earlier run finished: whole (it begins and ends as
// a JPEG file does) and not older than its source, as far as its file system keeps times
// (`time_step_ns`: a JPEG made in the second its source was saved has the same whole-second time
// on a file system that keeps seconds). A file cut short by a full disk or a killed program, or
// made before the source last changed, is not.
bool FinishedEarlier(const std::string& output, const std::string& input, std::int64_t time_step_ns);

} // namespace korvantile::convert
