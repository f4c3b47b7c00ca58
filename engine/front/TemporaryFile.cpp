// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/front/TemporaryFile.h"

#include "engine/core/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

namespace fs = std::filesystem;

// A temporary file's name is its target's, hidden, then ".korvantile-", six random letters and
// digits, and three more that only this program computes from the rest: a mark that a user's
// ".a.jpg.korvantile-backup" does not carry.
constexpr std::size_t kRandomCharacters = 6, kMarkCharacters = 3;
constexpr char kCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kCharacterCount = sizeof kCharacters - 1;

// The start of the names a temporary file for a file of this name may have.
std::string prefix_for(const std::string& name)
{
    // A very long name would not leave room for the rest.
    return "." + (name.size() > 200 ? std::string("korvantile-save") : name) + ".korvantile-";
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The mark of a temporary name for `name` with these random characters (FNV-1a of both).
std::string mark_for(const std::string& name, std::string_view random)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const std::string_view part : {std::string_view("korvantile"), std::string_view(name), random})
        for (const char c : part) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ULL;
        }
    std::string mark(kMarkCharacters, ' ');
    for (char& c : mark) {
        c = kCharacters[hash % kCharacterCount];
        hash /= kCharacterCount;
    }
    return mark;
}

std::string random_characters()
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string text(kRandomCharacters, ' ');
    for (char& c : text)
        c = kCharacters[random() % kCharacterCount];
    return text;
}

// Makes a new file with a temporary name for a file named `name`, open for reading and writing;
// -1 with errno set when it cannot.
int make_named(const fs::path& folder, const std::string& name, fs::path& made)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        made = folder / NewTemporaryNameFor(name);
        const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The nameless file open on `fd`, as a path that linkat can give a name to.
std::string path_of_descriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool something_at(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Whether the file system cannot make a hard link at all (FAT, some network file systems).
bool no_hard_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV; }

} // namespace

TemporaryFile::TemporaryFile(const fs::path& folder, const std::string& name) : m_folder(folder), m_target_name(name)
{
#ifdef O_TMPFILE
    m_fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_fd >= 0) {
        // Locked for the moment it may have a name of its own (see PutInPlace).
        static const bool can_be_named = ::access(path_of_descriptor(m_fd).c_str(), F_OK) == 0;
        if (can_be_named && ::flock(m_fd, LOCK_EX) == 0)
            return;
        ::close(m_fd); // it could never be given a name
        m_fd = -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        // EISDIR and EINVAL: a kernel or file system that does not know nameless files.
        m_error = errno;
        return;
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path;
        const int fd = make_named(folder, m_target_name, path);
        if (fd < 0) {
            m_error = errno;
            return;
        }
        // A clean-up that came upon the file before it was locked may have removed it: then
        // another is made. Where the file system has no locks, a clean-up removes nothing.
        struct stat info {};
        int locked;
        do
            locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        if (::fstat(fd, &info) == 0 && info.st_nlink > 0) {
            m_fd = fd;
            m_name = path;
            return;
        }
        ::close(fd);
    }
    m_error = EEXIST;
}

TemporaryFile::~TemporaryFile()
{
    // Removed while it is still locked, so no clean-up can take it for another's.
    if (!m_in_place && !m_name.empty())
        ::unlink(m_name.c_str());
    if (m_fd >= 0)
        ::close(m_fd);
}

int TemporaryFile::link_under_new_name()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = m_folder / NewTemporaryNameFor(m_target_name);
        if (::linkat(AT_FDCWD, path_of_descriptor(m_fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_name = name;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int TemporaryFile::PutInPlace(const fs::path& target, bool replace)
{
    if (Nameless()) {
        // A name is given once the file is whole: nothing can see it half-written.
        if (!replace || !something_at(target)) {
            if (::linkat(AT_FDCWD, path_of_descriptor(m_fd).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                m_in_place = true;
                return 0;
            }
            if (errno != EEXIST || !replace)
                return errno;
        }
        // A file stands at the target: the new one replaces it in one rename, from a name of its own.
        if (const int error = link_under_new_name(); error != 0)
            return error;
    }
    if (!replace) {
        // A link fails where a file stands, so no file that appeared meanwhile is replaced.
        if (::link(m_name.c_str(), target.c_str()) == 0) {
            ::unlink(m_name.c_str());
            m_in_place = true;
            return 0;
        }
        if (!no_hard_links(errno))
            return errno;
        if (something_at(target))
            return EEXIST;
    }
    if (::rename(m_name.c_str(), target.c_str()) != 0)
        return errno;
    m_in_place = true;
    return 0;
}

std::string NewTemporaryNameFor(const std::string& name)
{
    const std::string random = random_characters();
    return prefix_for(name) + random + mark_for(name, random);
}

bool IsTemporaryNameFor(const std::string& candidate, const std::string& name)
{
    const std::string prefix = prefix_for(name);
    if (candidate.size() != prefix.size() + kRandomCharacters + kMarkCharacters || !candidate.starts_with(prefix) ||
        !std::all_of(candidate.begin() + static_cast<long>(prefix.size()), candidate.end(), is_letter_or_digit))
        return false;
    const std::string_view rest = std::string_view(candidate).substr(prefix.size());
    return rest.substr(kRandomCharacters) == mark_for(name, rest.substr(0, kRandomCharacters));
}

void RemoveStaleTemporaries(const fs::path& folder, const std::vector<std::string>& names)
{
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    const int folder_fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return;
    std::error_code error;
    for (fs::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
        const std::string candidate = it->path().filename().string();
        if (!std::any_of(names.begin(), names.end(), [&](const std::string& name) { return IsTemporaryNameFor(candidate, name); }))
            continue;
        const int fd = ::openat(folder_fd, candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Its writer holds a lock on it until the file is in place or removed: a file that can be
        // locked now has no writer left. What it holds is nothing yet or the start of a JPEG.
        static constexpr unsigned char kJpegStart[] = {0xFF, 0xD8, 0xFF};
        unsigned char start[sizeof kJpegStart] = {};
        struct stat opened {}, named {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::pread(fd, start, sizeof start, 0) == std::min<off_t>(opened.st_size, sizeof start) &&
            std::equal(start, start + std::min<off_t>(opened.st_size, sizeof start), kJpegStart) &&
            ::fstatat(folder_fd, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(named, opened))
            ::unlinkat(folder_fd, candidate.c_str(), 0);
        ::close(fd);
    }
    ::close(folder_fd);
}

FolderTraits ProbeFolder(const fs::path& folder, const std::string& name)
{
    FolderTraits traits;
    fs::path made;
    const int fd = make_named(folder, name, made);
    if (fd < 0)
        return traits;
    const std::string path = made.string();
    ::flock(fd, LOCK_EX); // not a stale file to a clean-up meanwhile
    // The same name with every letter in the other case: the same file where case does not count.
    std::string other_case = fs::path(path).filename().string();
    for (char& c : other_case)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Its random letters make it a name no other file has. (Not compared by inode: a FUSE file
    // system may number a file anew under each name.)
    struct stat found {};
    traits.case_insensitive = ::stat((folder / other_case).c_str(), &found) == 0;
    // A time just short of an odd second, read back: what the file system kept of it.
    constexpr std::int64_t kSet = 1'000'000'001LL * 1'000'000'000LL + 999'999'999LL;
    const timespec set{static_cast<time_t>(kSet / 1'000'000'000), static_cast<long>(kSet % 1'000'000'000)};
    const timespec times[2] = {set, set}; // (a FUSE file system kept the nanoseconds given with the access time left out)
    if (::futimens(fd, times) == 0 && ::stat(path.c_str(), &found) == 0) {
        const std::int64_t kept = static_cast<std::int64_t>(found.st_mtim.tv_sec) * 1'000'000'000LL + found.st_mtim.tv_nsec;
        if (kept <= kSet && kSet - kept < 60'000'000'000LL)
            traits.time_step_ns = kSet - kept + 1;
    }
    ::unlink(path.c_str());
    ::close(fd);
    return traits;
}

} // namespace engine
