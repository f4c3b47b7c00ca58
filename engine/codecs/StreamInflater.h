// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's own PNG reader's use of ISA-L (Intel's inflater and checksums): a zlib stream
// inflated as the chunks that hold it are read, and the checksum of a chunk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct inflate_state;

namespace engine {

// The CRC-32 of a chunk's type and data, taken piece by piece: `crc` is the value so far (0 at first).
std::uint32_t ChunkCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t bytes);

// Inflates the picture's zlib stream as its data chunks are read, into memory of a known size,
// so that the compressed data is never held whole. Only a stream made with the largest window is
// taken: libpng's inflater refuses a distance beyond a smaller window that its header declares.
class StreamInflater {
public:
    // `out_bytes` are expected; `slack` more may be written (so the stream's end can be seen).
    // They land at `out` one after the other, or, with `make_room`, in a window of `window_bytes`
    // at `out`: when it is full, make_room is called, and it moves the window on (Forget).
    StreamInflater(std::uint8_t* out, std::size_t out_bytes, std::size_t slack, std::size_t window_bytes = 0,
                   std::function<void()> make_room = nullptr);
    ~StreamInflater();
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // False as soon as the stream is seen to be unsound, or to go on past its end.
    bool Take(const std::uint8_t* in, std::size_t bytes);

    // Where the stream's byte at `offset` is (in the window: not forgotten, and made).
    const std::uint8_t* At(std::uint64_t offset) const { return m_out + (offset - m_forgotten); }
    // Forgets the stream's bytes before `offset` (at most what was made, and at least 32 KiB
    // before it, the window the inflater looks back at): the rest moves to the window's start.
    void Forget(std::uint64_t offset);

    // Whether the stream's header has been read (and taken).
    bool HeaderRead() const { return m_header_bytes == 2; }
    // How many bytes the stream has made so far.
    std::uint64_t Made() const;
    // True when the stream has ended, whole, and made exactly the bytes expected.
    bool EndedExactly() const;

private:
    bool ended_by(std::size_t bytes);
    std::uint8_t* out_end() const;

    std::unique_ptr<inflate_state> m_state;
    std::uint8_t* m_out;
    std::size_t m_out_bytes, m_slack, m_window_bytes;
    std::function<void()> m_make_room;
    std::uint64_t m_forgotten = 0; // bytes of the stream before the window's start
    std::uint8_t m_header[2] = {};
    std::size_t m_header_bytes = 0, m_trailer_bytes = 0;
    bool m_finished = false;
};

} // namespace engine
