// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/SpillingBytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace engine {
namespace {

// A new file without a name in the folder for temporary files; -1 when none can be made.
int new_scratch_file()
{
    const char* folder = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over like an unset one, so the folder doesn't depend on the
    // working directory.
    if (!folder || folder[0] != '/')
        folder = "/tmp";
    const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only the errors that can mean unnamed files aren't supported lead on to the named file;
    // others, such as a missing folder, return -1 at once.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // A file system without unnamed files: a named one, its name taken away at once.
    std::string name = std::string(folder) + "/korvantile-scratch-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    // The open descriptor keeps the file's data until it is closed.
    if (named >= 0)
        ::unlink(name.c_str());
    return named;
}

int pread_all(int fd, std::uint8_t* to, std::size_t size, off_t at) noexcept
{
    while (size > 0) {
        // pread leaves the descriptor's own position alone, so reading between appends doesn't
        // move where the next spill is written.
        const ssize_t got = ::pread(fd, to, size, at);
        if (got < 0 && errno == EINTR)
            continue;
        // The file ending before `size` bytes gives no errno, hence EIO.
        if (got <= 0)
            return got < 0 ? errno : EIO;
        to += got;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return 0;
}

} // namespace

void SpillingBytes::Append(const void* bytes, std::size_t size)
{
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    // Once a byte has gone past the head, the head takes no more, or later bytes would land before
    // earlier ones.
    if (m_spilled == 0 && m_tail.empty()) {
        // With a limit of 10 and 8 bytes held, appending 5 puts 2 here and leaves 3 to spill.
        const std::size_t here = std::min(size, m_limit - std::min(m_limit, m_head.size()));
        m_head.insert(m_head.end(), from, from + here);
        from += here;
        size -= here;
    }
    if (size > 0)
        spill(from, size);
}

void SpillingBytes::spill(const std::uint8_t* bytes, std::size_t size)
{
    if (!m_scratch_failed && !m_scratch) {
        const int fd = new_scratch_file();
        if (fd >= 0)
            m_scratch = std::make_unique<FileDescriptor>(fd);
        else
            m_scratch_failed = true;
    }
    if (!m_scratch_failed) {
        // A write cut short (a full disk) is not counted: what it wrote is never read.
        if (WriteAll(m_scratch->get(), bytes, size) == 0) {
            m_spilled += size;
            return;
        }
        // Stays set: bytes now go to the tail, and a later write to the file would break their
        // order. The file stays open for the bytes already counted in m_spilled.
        m_scratch_failed = true;
    }
    m_tail.insert(m_tail.end(), bytes, bytes + size);
}

// The range must lie within Size(). With 10 bytes in the head and 20 spilled, reading 30 from 8
// takes 2, then 20, then 8 from the tail.
int SpillingBytes::Read(std::size_t from, std::size_t size, void* to) const noexcept
{
    auto* out = static_cast<std::uint8_t*>(to);
    if (from < m_head.size()) {
        const std::size_t here = std::min(size, m_head.size() - from);
        std::memcpy(out, m_head.data() + from, here);
        out += here;
        from += here;
        size -= here;
    }
    // Wraps around when the range ended inside the head, but `size` is then 0 and no later branch
    // uses `from`.
    from -= m_head.size();
    if (size > 0 && from < m_spilled) {
        const std::size_t there = std::min(size, m_spilled - from);
        if (const int error = pread_all(m_scratch->get(), out, there, static_cast<off_t>(from)))
            return error;
        out += there;
        from += there;
        size -= there;
    }
    from -= m_spilled;
    if (size > 0)
        std::memcpy(out, m_tail.data() + from, size);
    return 0;
}

int SpillingBytes::WriteTo(int fd) const noexcept
{
    if (const int error = WriteAll(fd, m_head.data(), m_head.size()))
        return error;
    // The scratch file in pieces, through a buffer of its own size at most.
    constexpr std::size_t kPiece = 1 << 20;
    std::unique_ptr<std::uint8_t[]> piece;
    for (std::size_t at = 0; at < m_spilled; at += kPiece) {
        const std::size_t size = std::min(kPiece, m_spilled - at);
        if (!piece) {
            // This method is noexcept, so a failed allocation has to come back as an error code.
            piece.reset(new (std::nothrow) std::uint8_t[kPiece]);
            if (!piece)
                return ENOMEM;
        }
        if (const int error = pread_all(m_scratch->get(), piece.get(), size, static_cast<off_t>(at)))
            return error;
        if (const int error = WriteAll(fd, piece.get(), size))
            return error;
    }
    return WriteAll(fd, m_tail.data(), m_tail.size());
}

std::vector<std::uint8_t> SpillingBytes::Copy() const
{
    std::vector<std::uint8_t> all(Size());
    if (const int error = Read(0, all.size(), all.data()))
        throw std::system_error(error, std::generic_category());
    return all;
}

} // namespace engine
