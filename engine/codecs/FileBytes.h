// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A picture file's bytes as the decoders and the metadata reader take them: with pread from the
// one open file (each reader at an offset of its own, so that several can share it), never
// beyond its end; and the numbers they hold.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// Reads exactly `bytes` bytes at `offset`; false at the file's end or on an error.
bool ReadFileBytes(int fd, std::uint64_t offset, void* into, std::size_t bytes);

// The number in the bytes at `p`, most significant first.
constexpr std::uint32_t BigEndian32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
constexpr std::uint16_t BigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A PNG chunk's type as the number its four letters make.
constexpr std::uint32_t PngChunkType(const char (&name)[5])
{
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint8_t(name[3]);
}

// Reads a file front to back from an offset: small pieces through a buffer of its own, large
// ones straight where they go.
class ForwardReader {
public:
    ForwardReader(int fd, std::size_t buffer_bytes, std::uint64_t offset = 0) : m_fd(fd), m_offset(offset), m_buffer(buffer_bytes) {}

    // The next `bytes` bytes; false at the end of the file, or when it cannot be read.
    bool Read(std::uint8_t* to, std::size_t bytes);
    // The next byte, or -1 at the end of the file.
    int Next()
    {
        if (m_at == m_end && !fill(m_buffer.data(), 1, m_buffer.size()))
            return -1;
        return m_buffer[m_at++];
    }

private:
    // Reads at least `least` and at most `most` bytes into `to` (the buffer, or the caller's memory).
    bool fill(std::uint8_t* to, std::size_t least, std::size_t most);

    int m_fd;
    std::uint64_t m_offset;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_at = 0, m_end = 0;
};

} // namespace engine
