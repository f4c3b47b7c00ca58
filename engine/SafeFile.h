// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Writing a file so that a failure never leaves it damaged: the bytes go to a new file beside
// the target, reach the disk, and only then replace the target in one rename.

#include <cstdint>
#include <span>
#include <string>

namespace fw {

// Writes the bytes to the path. A symbolic link is written through to its target and kept. An
// existing file keeps its permissions; a new one gets those of a new file. Throws fw::Error
// headed `headline`, with the cause in plain words, and then the target is as it was and no
// temporary file is left.
// The start of the hidden file's name in which a file of this name is written before it is renamed
// into place; six random characters follow.
std::string TemporaryPrefixFor(const std::string& name);

void WriteFileSafely(const std::string& path, std::span<const std::uint8_t> bytes, const std::string& headline);

} // namespace fw
