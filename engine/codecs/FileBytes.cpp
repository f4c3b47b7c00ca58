// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/FileBytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace engine {

bool ReadFileBytes(int fd, std::uint64_t offset, void* into, std::size_t bytes)
{
    auto* out = static_cast<std::uint8_t*>(into);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, out, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // A return of 0 is the file's end. Bytes read before it stay in `into`, so on false its
        // contents are partial.
        if (got <= 0)
            return false;
        out += got;
        offset += static_cast<std::uint64_t>(got);
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ForwardReader::Read(std::uint8_t* to, std::size_t bytes)
{
    while (bytes) {
        if (m_at == m_end) {
            // The buffer is empty here, so going past it keeps the file's order. With a 4096-byte
            // buffer holding 100 bytes, a request for 5000 copies those 100, then reads 4900
            // straight into `to`.
            if (bytes >= m_buffer.size())
                return fill(to, bytes, bytes);
            // One byte is enough, as near the file's end a full buffer cannot be had.
            if (!fill(m_buffer.data(), 1, m_buffer.size()))
                return false;
        }
        const std::size_t taken = std::min(bytes, m_end - m_at);
        std::memcpy(to, m_buffer.data() + m_at, taken);
        m_at += taken;
        to += taken;
        bytes -= taken;
    }
    return true;
}

bool ForwardReader::fill(std::uint8_t* to, std::size_t least, std::size_t most)
{
    std::size_t got = 0;
    while (got < least) {
        const ssize_t read = ::pread(m_fd, to + got, most - got, static_cast<off_t>(m_offset + got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        got += static_cast<std::size_t>(read);
    }
    // Moved only on success, so a failed fill leaves the reader's position as it was.
    m_offset += got;
    // A direct read leaves `m_at` equal to `m_end`, so the next small piece refills from the new
    // offset.
    if (to == m_buffer.data()) {
        m_at = 0;
        m_end = got;
    }
    return true;
}

} // namespace engine
