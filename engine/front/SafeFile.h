// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Writing a file so that a failure never leaves it damaged: the bytes go to a new file beside
// the target, reach the disk, and only then take the target's name.

#include "engine/core/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <time.h>

namespace engine {

// What becomes of a file that stands where a new one is written.
enum class Existing { kReplaced, kKept };

// Raised when a file stands where a new one was to be written and was to be kept.
class FileExistsError : public Error {
public:
    using Error::Error;
};

// What a file written may take over from the file it was made from: its access and modification
// times, to the nanosecond where the file systems keep them, and its permission bits less any
// execute bit (its owner stays the writer's).
struct SourceAttributes {
    timespec accessed{}, modified{};
    mode_t mode = 0644;
};
// A file's, as they are now; nothing when it cannot be looked at.
std::optional<SourceAttributes> SourceAttributesOf(const std::string& path);

// What a file written holds: written to a descriptor, returning 0 or the error that stopped it.
using FileContents = std::function<int(int fd)>;

// Writes the contents to the path. A symbolic link is written through to its target and kept. An
// existing file keeps its permissions; a new one gets those of a new file; with `like`, either
// gets those and the times of the file it was made from, before it takes its name. With
// Existing::kKept, a file at the path (even one made while the bytes were written) is left as it
// is and FileExistsError is thrown. Throws engine::Error headed `headline`, with the cause in plain
// words, and then the target is as it was and no temporary file is left.
void WriteFileSafely(const std::string& path, const FileContents& contents, const std::string& headline,
                     Existing existing = Existing::kReplaced, const SourceAttributes* like = nullptr);
// The same with bytes in memory.
void WriteFileSafely(const std::string& path, std::span<const std::uint8_t> bytes, const std::string& headline,
                     Existing existing = Existing::kReplaced, const SourceAttributes* like = nullptr);

} // namespace engine
