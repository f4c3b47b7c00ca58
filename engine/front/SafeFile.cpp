// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/front/SafeFile.h"

#include "engine/core/Error.h"
#include "engine/core/FileDescriptor.h"
#include "engine/front/TemporaryFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

namespace fs = std::filesystem;

std::string cause_of(int error, const fs::path& folder)
{
    switch (error) {
    case EACCES:
    case EPERM: return Format(Tr("You do not have permission to write in the folder “{0}”."), {folder.string()});
    case EROFS: return Format(Tr("The folder “{0}” is on a disk that cannot be written to."), {folder.string()});
    case ENOSPC:
    case EDQUOT: return Tr("The disk is full.");
    case EFBIG: return Tr("The file would be larger than this disk allows.");
    case ENOENT: {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return Format(Tr("The folder “{0}” does not take new files."), {folder.string()});
        return Format(Tr("The folder “{0}” does not exist."), {folder.string()});
    }
    case ENOTDIR: return Format(Tr("“{0}” is a file, not a folder."), {folder.string()});
    case ELOOP: return Tr("The path leads round in a circle of symbolic links.");
    case EISDIR: return Tr("It is a folder, not a file.");
    case ENAMETOOLONG: return Tr("The file's name is too long.");
    default: return Format(Tr("The file could not be written: {0}."), {std::strerror(error)});
    }
}

// What stands at a path that is not an ordinary file, in words; nothing for an ordinary file.
std::string kind_of_special(mode_t mode)
{
    if (S_ISDIR(mode))
        return Tr("It is a folder, not a file.");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return Tr("It is a device, not a file, and is left as it is.");
    if (S_ISFIFO(mode))
        return Tr("It is a pipe, not a file, and is left as it is.");
    if (S_ISSOCK(mode))
        return Tr("It is a socket, not a file, and is left as it is.");
    return {};
}

// Replaces the content of an existing file in place, for a folder where no new file may be made.
// A failure part way leaves the file damaged: the last resort, used only where the safe way
// cannot work at all. Returns 0 or the error; `damaged` says whether the old content was lost.
int overwrite_in_place(const fs::path& target, const FileContents& contents, bool& damaged)
{
    damaged = false;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat opened {};
    int error = ::fstat(fd, &opened) != 0 ? errno : 0;
    // The file may have been swapped for something else since it was examined.
    if (!error && !S_ISREG(opened.st_mode))
        error = EISDIR;
    if (!error && ::ftruncate(fd, 0) != 0)
        error = errno;
    if (!error) {
        damaged = true;
        error = contents(fd);
    }
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error)
        damaged = false;
    return error;
}

// The file-creation mask, read without changing it: umask() can only be read by setting it, and a
// save on another thread that creates its file between the two calls would get the mask 0.
// Where /proc cannot be read, the mask the process had when this library was loaded, before
// any thread of the program's existed.
const mode_t g_mask_at_load = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

mode_t current_mask()
{
    // Opened once and read again from its start for each new file: the kernel writes it anew.
    static const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return g_mask_at_load;
    char status[4096];
    ssize_t got;
    do
        got = ::pread(fd, status, sizeof status - 1, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return g_mask_at_load;
    status[got] = '\0';
    const char* line = std::strstr(status, "\nUmask:");
    if (!line)
        return g_mask_at_load;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line + 7, &end, 8);
    return end == line + 7 ? g_mask_at_load : static_cast<mode_t>(mask & 0777);
}

mode_t new_file_mode() { return 0666 & ~current_mask(); }

} // namespace

std::optional<SourceAttributes> SourceAttributesOf(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return SourceAttributes{info.st_atim, info.st_mtim, static_cast<mode_t>(info.st_mode & 0666)};
}

void WriteFileSafely(const std::string& path, std::span<const std::uint8_t> bytes, const std::string& headline,
                     Existing existing, const SourceAttributes* like)
{
    WriteFileSafely(path, [bytes](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); }, headline, existing, like);
}

void WriteFileSafely(const std::string& path, const FileContents& contents, const std::string& headline,
                     Existing existing, const SourceAttributes* like)
{
    fs::path target(path);
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
        if (existing == Existing::kKept)
            throw FileExistsError(headline, Tr("The file exists already."));
        // Write through the link to the file it names, keeping the link.
        char resolved[PATH_MAX];
        std::error_code error;
        if (::realpath(path.c_str(), resolved))
            target = resolved;
        else if (errno != ENOENT) // a loop of links, or a folder on the way that cannot be searched
            throw Error(headline, cause_of(errno, fs::path(path).parent_path()));
        else if (const fs::path link = fs::read_symlink(path, error); !error) // a link to a new file
            target = link.is_absolute() ? link : fs::path(path).parent_path() / link;
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    auto fail = [&](int error) {
        if (error == EEXIST && existing == Existing::kKept)
            throw FileExistsError(headline, Tr("The file exists already."));
        throw Error(headline, cause_of(error, folder));
    };

    struct stat before {};
    const bool exists = ::stat(target.c_str(), &before) == 0;
    if (exists && existing == Existing::kKept)
        fail(EEXIST);
    // Only an ordinary file is ever replaced: a device, a pipe or a socket stays what it is.
    if (exists && !S_ISREG(before.st_mode))
        throw Error(headline, kind_of_special(before.st_mode));

    TemporaryFile temporary(folder, target.filename().string());
    if (const int refused = temporary.Error(); refused != 0) {
        // A folder that refuses new files may still hold a file the user may write: replace its
        // content in place, as people expect a save over a file they may change to work.
        if ((refused == EACCES || refused == EPERM) && exists &&
            ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0) {
            bool damaged = false;
            if (const int error = overwrite_in_place(target, contents, damaged); error != 0) {
                const std::string cause = cause_of(error == EACCES || error == EPERM ? refused : error, folder);
                if (damaged)
                    throw Error(headline, cause + " " + Tr("The file was being replaced in place, as its folder takes no new "
                                                           "files, and what it held before is lost: it is now damaged."));
                throw Error(headline, cause);
            }
            if (like) { // as far as the file's owner allows: it may be another's
                const timespec times[2] = {like->accessed, like->modified};
                (void)!::chmod(target.c_str(), like->mode & 0666);
                (void)!::utimensat(AT_FDCWD, target.c_str(), times, 0);
            }
            return;
        }
        fail(refused);
    }

    const int fd = temporary.Descriptor();
    int error = contents(fd);
    const mode_t mode = like ? like->mode & 0666 : exists ? before.st_mode & 07777 : new_file_mode();
    if (!error && ::fchmod(fd, mode) != 0)
        error = errno;
    // After the last byte is written, which would set the modification time again.
    if (!error && like) {
        const timespec times[2] = {like->accessed, like->modified};
        if (::futimens(fd, times) != 0)
            error = errno;
    }
    if (!error && exists && (before.st_uid != ::geteuid() || before.st_gid != ::getegid()))
        (void)!::fchown(fd, before.st_uid, before.st_gid); // best effort, as the owner may differ
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (!error)
        error = temporary.PutInPlace(target, existing == Existing::kReplaced);
    if (error)
        fail(error);
    // Make the new name itself reach the disk.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
}

} // namespace engine
