// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A file descriptor that is closed when it goes; -1 for none.

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

// Opens a picture to be read (flags beside O_RDONLY), leaving its access time as it was where
// the system lets it (on the user's own files): converting a picture is not using it, and
// --preserve gives its JPEG the times it had. -1 when it cannot be opened, errno saying why.
inline int OpenToRead(const char* path, int flags) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_NOATIME | flags);
    return fd >= 0 || errno != EPERM ? fd : ::open(path, O_RDONLY | flags);
}

// Writes every byte to the descriptor; 0, or the error that stopped it (ENOSPC when the system
// took none of them).
inline int WriteAll(int fd, const void* bytes, std::size_t size) noexcept
{
    const auto* data = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : ENOSPC;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Whether two files' states are of one file: the same device and inode.
inline bool SameInode(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether two states are of one file that was neither written nor changed between them: its
// size and its times of modification and change, to the nanosecond.
inline bool SameFileUnchanged(const struct stat& a, const struct stat& b) noexcept
{
    auto same_time = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return SameInode(a, b) && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

} // namespace engine
