// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the JPEG files go, as their file systems see it: which outputs are one file there (by
// name, by the file system's folding of case, or by being one file under two names), and to what
// step it keeps a file's modification time.

#include "engine/core/Picture.h"
#include "engine/front/TemporaryFile.h"

#include <cstdint>
#include <map>
#include <optional>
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
    // at a folder not seen before by making a file there and removing it (engine::ProbeFolder).
    Place Of(const std::string& path);

private:
    std::map<std::pair<dev_t, ino_t>, engine::FolderTraits> m_folders;
};

// Whether the JPEG at `output` may be one that an earlier run finished: not older than its
// source, as far as its file system keeps times (`time_step_ns`: a JPEG made in the second its
// source was saved has the same whole-second time on a file system that keeps seconds), and
// whole, its markers holding together as this program writes them (the start, a baseline frame
// header, a scan header, the end as its last bytes). Then the size of its frame, which is the
// picture's this conversion would write when it is that run's JPEG; nothing for a file cut short
// by a full disk or a killed program, one made before the source last changed, or any other file.
std::optional<engine::PictureSize> FinishedEarlier(const std::string& output, const std::string& input, std::int64_t time_step_ns);

} // namespace korvantile::convert
