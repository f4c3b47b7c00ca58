// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A file descriptor that is closed when it goes; -1 for none.

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fw {

// Opens a picture to be read (flags beside O_RDONLY), leaving its access time as it was where
// the system lets it (on the user's own files): converting a picture is not using it, and
// --preserve gives its JPEG the times it had. -1 when it cannot be opened, errno saying why.
inline int OpenToRead(const char* path, int flags) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_NOATIME | flags);
    return fd >= 0 || errno != EPERM ? fd : ::open(path, O_RDONLY | flags);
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

} // namespace fw
