/*
 * Replaces a file's contents so that its name refers either to the old file or to the complete new
 * one. The bytes go into a hidden temporary file in the target's folder, which gets its
 * permissions and is flushed to disk before it is renamed over the target. That order matters:
 * renaming earlier could expose an incomplete file. When a step before or at the rename fails, the
 * temporary is removed, the old file stays, and the error number becomes the detail of an Error
 * under the caller's headline.
 */
#include "framework/SafeFile.h"

#include "framework/Error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fw {
namespace {

namespace fs = std::filesystem;

// Expects an errno value; one without a sentence of its own falls back on the system's text.
std::string cause_of(int error, const fs::path& folder)
{
    switch (error) {
    case EACCES:
    case EPERM: return "You do not have permission to write in the folder “" + folder.string() + "”.";
    case EROFS: return "The folder “" + folder.string() + "” is on a disk that cannot be written to.";
    case ENOSPC:
    case EDQUOT: return "The disk is full.";
    case EFBIG: return "The file would be larger than this disk allows.";
    case ENOENT:
    case ENOTDIR: return "The folder “" + folder.string() + "” does not exist.";
    case EISDIR: return "It is a folder, not a file.";
    case ENAMETOOLONG: return "The file's name is too long.";
    default: return std::string("The file could not be written: ") + std::strerror(error) + ".";
    }
}

mode_t new_file_mode()
{
    // The mask can be read only by setting it, so it is set to 0 and put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A mask of 022 gives 0644. A new file needs this because mkostemp creates its file as 0600.
    return 0666 & ~mask;
}

} // namespace

void WriteFileSafely(const std::string& path, std::span<const std::uint8_t> bytes, const std::string& headline)
{
    fs::path target(path);
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
        // Write through the link to the file it names, keeping the link.
        char resolved[PATH_MAX];
        // This fails when the link points to a file that does not exist yet. The link's text is
        // then taken relative to the link's folder: /a/link naming b.txt gives /a/b.txt, while an
        // absolute text replaces the folder.
        if (::realpath(path.c_str(), resolved))
            target = resolved;
        else
            target = fs::path(path).parent_path() / fs::read_symlink(path);
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    auto fail = [&](int error) { throw Error(headline, cause_of(error, folder)); };

    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        fail(EISDIR);

    // A hidden name beside the target; a very long name would not leave room for the suffix.
    std::string hidden_name = target.filename().string();
    // File names are commonly limited to 255 bytes; 200 plus the dot and the seven-character
    // suffix makes 208.
    if (hidden_name.size() > 200)
        hidden_name = "korvantile-save";
    hidden_name.insert(0, 1, '.');
    hidden_name.append(".XXXXXX");
    std::string temporary = (folder / hidden_name).string();
    // The Xs are replaced in place, so `temporary` then holds the real name. Being in the target's
    // folder keeps the later rename within one file system, which rename requires.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        fail(errno);

    int error = 0;
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    // A write may take fewer bytes than asked, so the loop goes on with the rest: 4 taken of 10
    // leaves 6. An interrupted write is simply tried again.
    while (left > 0 && !error) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0) {
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    if (!error && ::fchmod(fd, exists ? existing.st_mode & 07777 : new_file_mode()) != 0)
        error = errno;
    if (!error && exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()))
        (void)!::fchown(fd, existing.st_uid, existing.st_gid); // best effort, as the owner may differ
    if (!error && ::fsync(fd) != 0)
        error = errno;
    // Closed whatever happened before, but its error counts only if there is no earlier one.
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        // Uses the saved number, as unlink may have changed errno.
        fail(error);
    }
    // Make the rename itself reach the disk.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a failure from here on is not reported.
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
}

} // namespace fw
