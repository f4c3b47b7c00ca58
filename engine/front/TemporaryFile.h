// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A new file written in a folder before it takes the name of the file it replaces or makes.
// Where the file system allows, it has no name until then, so a program killed part way leaves
// nothing behind. Elsewhere it has a name that only this program makes, and it is locked while it
// is written: a clean-up (RemoveStaleTemporaries) removes only a file whose writer is gone.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace engine {

class TemporaryFile {
public:
    // Makes the file in `folder`, for a file named `name` there. Error() says why it failed.
    TemporaryFile(const std::filesystem::path& folder, const std::string& name);
    // Closes the file; a file that was not put in place is removed.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // 0, or the error that stopped the file from being made.
    int Error() const noexcept { return m_error; }
    int Descriptor() const noexcept { return m_fd; }
    // Whether the file has no name (and so cannot be left behind).
    bool Nameless() const noexcept { return m_name.empty(); }

    // Gives the written file the name `target` (in the same folder): in place of a file there
    // when `replace`, otherwise only where none is, failing with EEXIST. Returns 0 or the error.
    int PutInPlace(const std::filesystem::path& target, bool replace);

private:
    int link_under_new_name();

    std::filesystem::path m_folder;
    std::string m_target_name; // of the file it is for
    std::filesystem::path m_name; // empty while it has none
    int m_fd = -1;
    int m_error = 0;
    bool m_in_place = false;
};

// A new name for a temporary file for a file named `name`: ".NAME.korvantile-", random letters
// and digits, and a mark computed from them.
std::string NewTemporaryNameFor(const std::string& name);

// Whether a file named `candidate` is, by its name and its mark, a temporary file of this
// program's for a file named `name`.
bool IsTemporaryNameFor(const std::string& candidate, const std::string& name);

// Removes from `folder` the temporary files for files of these names whose writers are gone (a
// program killed while it saved): named and marked as this program names them, holding nothing
// or the start of a JPEG, and locked by no one. Any other file is left alone.
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::vector<std::string>& names);

// How the file system under a folder treats the names and times of its files.
struct FolderTraits {
    bool case_insensitive = false;   // "A.jpg" there is the file "a.jpg" (FAT, exFAT, many shares)
    std::int64_t time_step_ns = 1;   // a modification time is kept to a multiple of this (1 s, 2 s on FAT)
};

// Finds them by making a file in `folder`, named as a temporary file for a file named `name` is
// (so that a clean-up takes one that a killed run left), and removing it at once. Where no file
// can be made there, says what an ordinary Linux file system does: names apart by case, times
// to the nanosecond.
FolderTraits ProbeFolder(const std::filesystem::path& folder, const std::string& name);

} // namespace engine
