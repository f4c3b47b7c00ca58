// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/StreamInflater.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace engine {
namespace {

// ISA-L's CRC returns with the upper halves of the vector registers still in use (no vzeroupper on
// the way out), and its inflate may on other processors. Until those halves are cleared, the
// processor makes every SSE instruction that follows wait on them: the rows' unfiltering ran at
// half speed. So they are cleared after each of ISA-L's calls.
__attribute__((target("avx"))) void clear_upper_halves() { _mm256_zeroupper(); }

void after_isal()
{
    static const bool has_upper_halves = __builtin_cpu_supports("avx");
    if (has_upper_halves)
        clear_upper_halves();
}

// The bytes after the compressed data that the reader takes: the stream's checksum, which the
// inflater reads and compares itself, but not under the fuzzer (as libpng is told, there).
#ifdef KORVANTILE_FUZZING
constexpr std::size_t kTrailerBytes = 4;
#else
constexpr std::size_t kTrailerBytes = 0;
#endif

} // namespace

std::uint32_t ChunkCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t bytes)
{
    if (!bytes)
        return crc;
    crc = crc32_gzip_refl(crc, data, bytes);
    after_isal();
    return crc;
}

StreamInflater::StreamInflater(std::uint8_t* out, std::size_t out_bytes, std::size_t slack, std::size_t window_bytes,
                               std::function<void()> make_room)
    : m_state(std::make_unique<inflate_state>()), m_out(out), m_out_bytes(out_bytes), m_slack(slack),
      m_window_bytes(make_room ? window_bytes : out_bytes + slack), m_make_room(std::move(make_room))
{
    isal_inflate_init(m_state.get());
#ifdef KORVANTILE_FUZZING
    m_state->crc_flag = ISAL_DEFLATE; // as libpng is told: the checksum is read but not compared
#else
    m_state->crc_flag = ISAL_ZLIB_NO_HDR_VER; // the header read here, the checksum compared
#endif
    m_state->next_out = out;
}

StreamInflater::~StreamInflater() = default;

bool StreamInflater::Take(const std::uint8_t* in, std::size_t bytes)
{
    for (; bytes && m_header_bytes < 2; ++in, --bytes) {
        m_header[m_header_bytes++] = *in;
        if (m_header_bytes == 2 && (m_header[0] != 0x78 || (m_header[0] * 256u + m_header[1]) % 31 != 0 || (m_header[1] & 0x20)))
            return false;
    }
    if (m_finished)
        return ended_by(bytes);
    m_state->next_in = const_cast<std::uint8_t*>(in);
    m_state->avail_in = static_cast<std::uint32_t>(bytes);
    while (m_state->avail_in) {
        if (m_make_room && m_state->next_out == out_end())
            m_make_room();
        const std::uint8_t* const made_before = m_state->next_out;
        const std::uint32_t left_before = m_state->avail_in;
        m_state->avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out_end() - m_state->next_out, 1u << 30));
        const int outcome = isal_inflate(m_state.get());
        after_isal();
        if (outcome != ISAL_DECOMP_OK)
            return false;
        if (m_state->block_state == ISAL_BLOCK_FINISH) {
            m_finished = true;
            return ended_by(m_state->avail_in);
        }
        if (m_state->next_out == made_before && m_state->avail_in == left_before)
            return false; // more data than the picture holds
    }
    return true;
}

void StreamInflater::Forget(std::uint64_t offset)
{
    const std::size_t kept = static_cast<std::size_t>(Made() - offset);
    std::memmove(m_out, At(offset), kept);
    m_forgotten = offset;
    m_state->next_out = m_out + kept;
}

std::uint64_t StreamInflater::Made() const { return m_forgotten + static_cast<std::uint64_t>(m_state->next_out - m_out); }

bool StreamInflater::EndedExactly() const { return m_finished && m_trailer_bytes == kTrailerBytes && Made() == m_out_bytes; }

// Takes bytes after the compressed data: the checksum, when it is not compared here.
bool StreamInflater::ended_by(std::size_t bytes)
{
    m_trailer_bytes += bytes;
    return m_trailer_bytes <= kTrailerBytes;
}

// The end of what may be written now: the window's, or the stream's with its slack.
std::uint8_t* StreamInflater::out_end() const
{
    return m_out + std::min<std::uint64_t>(m_window_bytes, m_out_bytes + m_slack - m_forgotten);
}

} // namespace engine
