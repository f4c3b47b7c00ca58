// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/PngDirect.h"

#include "engine/codecs/Limits.h"
#include "engine/PictureArrival.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fw {
namespace {

std::uint32_t big_endian32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

void store32(std::uint8_t* p, std::uint32_t value) { std::memcpy(p, &value, 4); }

constexpr std::uint32_t chunk_type(const char (&name)[5])
{
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint8_t(name[3]);
}

// A data chunk goes to the inflater in pieces of at most this size (under the fuzzer, small and
// odd, so that the stream is taken in many pieces cut anywhere).
#ifdef KORVANTILE_FUZZING
constexpr std::uint32_t kPieceBytes = 61;
#else
constexpr std::uint32_t kPieceBytes = 256 << 10;
#endif

// libpng refuses a file with any chunk larger than this, but for the picture's data.
constexpr std::uint32_t kLargestChunk = 8'000'000;

// libpng's bound on one IDAT chunk: the picture's data as stored without compression.
std::uint64_t largest_data_chunk(std::uint64_t row_bytes, std::uint64_t height)
{
    constexpr std::uint64_t kLargest = 0x7FFFFFFF;
    const std::uint64_t row = row_bytes + 1;
    if (height > 0xFFFFFFFFu / row)
        return std::max<std::uint64_t>(kLargestChunk, kLargest);
    const std::uint64_t data = height * row;
    const std::uint64_t limit = std::min(kLargest, data + 6 + 5 * (data / std::min<std::uint64_t>(row, 32566) + 1));
    return std::max<std::uint64_t>(kLargestChunk, limit);
}

// Reads the file front to back from its start, small pieces through a buffer and large ones
// straight where they go.
class Reader {
public:
    Reader(int fd, std::size_t buffer_bytes) : m_fd(fd), m_buffer(buffer_bytes) {}

    // False at the end of the file, or when it cannot be read.
    bool Read(std::uint8_t* to, std::size_t bytes)
    {
        while (bytes) {
            if (m_at == m_end) {
                if (bytes >= m_buffer.size())
                    return read_at_least(to, bytes, bytes);
                if (!read_at_least(m_buffer.data(), 1, m_buffer.size()))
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

private:
    // Reads into `to` (the buffer, or the caller's memory when it is `wanted` bytes exactly).
    bool read_at_least(std::uint8_t* to, std::size_t least, std::size_t most)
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
        m_offset += got;
        if (to == m_buffer.data()) {
            m_at = 0;
            m_end = got;
        }
        return true;
    }

    int m_fd;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_at = 0, m_end = 0;
    std::uint64_t m_offset = 0;
};

bool is_chunk_name(const std::uint8_t* type)
{
    return std::all_of(type, type + 4, [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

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

// The checksum of a chunk's type and data, taken piece by piece.
std::uint32_t crc_with(std::uint32_t crc, const std::uint8_t* data, std::size_t bytes)
{
    if (!bytes)
        return crc;
    crc = crc32_gzip_refl(crc, data, bytes);
    after_isal();
    return crc;
}

bool checksum_holds([[maybe_unused]] std::uint32_t computed, [[maybe_unused]] const std::uint8_t* stored)
{
#ifdef KORVANTILE_FUZZING
    return true; // a mutated byte would almost always fail it, as libpng is told to let pass
#else
    return computed == big_endian32(stored);
#endif
}

// Inflates the picture's zlib stream as its data chunks are read, into memory of a known size,
// so that the compressed data is never held whole. Only a stream made with the largest window is
// taken: libpng's inflater refuses a distance beyond a smaller window that its header declares.
class StreamInflater {
public:
    // `out_bytes` are expected; `slack` more may be written (so the stream's end can be seen).
    // They land at `out` one after the other, or, with `make_room`, in a window of `window_bytes`
    // at `out`: when it is full, make_room is called, and it moves the window on (Forget).
    StreamInflater(std::uint8_t* out, std::size_t out_bytes, std::size_t slack, std::size_t window_bytes = 0,
                   std::function<void()> make_room = nullptr)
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

    // False as soon as the stream is seen to be unsound, or to go on past its end.
    bool Take(const std::uint8_t* in, std::size_t bytes)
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

    // Where the stream's byte at `offset` is (in the window: not forgotten, and made).
    const std::uint8_t* At(std::uint64_t offset) const { return m_out + (offset - m_forgotten); }
    // Forgets the stream's bytes before `offset` (at most what was made, and at least 32 KiB
    // before it, the window the inflater looks back at): the rest moves to the window's start.
    void Forget(std::uint64_t offset)
    {
        const std::size_t kept = static_cast<std::size_t>(Made() - offset);
        std::memmove(m_out, At(offset), kept);
        m_forgotten = offset;
        m_state->next_out = m_out + kept;
    }

    // Whether the stream's header has been read (and taken).
    bool HeaderRead() const { return m_header_bytes == 2; }
    // How many bytes the stream has made so far.
    std::uint64_t Made() const { return m_forgotten + static_cast<std::uint64_t>(m_state->next_out - m_out); }

    // True when the stream has ended, whole, and made exactly the bytes expected.
    bool EndedExactly() const
    {
        return m_finished && m_trailer_bytes == kTrailerBytes && Made() == m_out_bytes;
    }

private:
    // Takes bytes after the compressed data: the checksum, when it is not compared here.
    bool ended_by(std::size_t bytes)
    {
        m_trailer_bytes += bytes;
        return m_trailer_bytes <= kTrailerBytes;
    }

#ifdef KORVANTILE_FUZZING
    static constexpr std::size_t kTrailerBytes = 4;
#else
    static constexpr std::size_t kTrailerBytes = 0; // read and compared by the inflater
#endif
    // The end of what may be written now: the window's, or the stream's with its slack.
    std::uint8_t* out_end() const
    {
        return m_out + std::min<std::uint64_t>(m_window_bytes, m_out_bytes + m_slack - m_forgotten);
    }

    std::unique_ptr<inflate_state> m_state;
    std::uint8_t* m_out;
    std::size_t m_out_bytes, m_slack, m_window_bytes;
    std::function<void()> m_make_room;
    std::uint64_t m_forgotten = 0; // bytes of the stream before the window's start
    std::uint8_t m_header[2] = {};
    std::size_t m_header_bytes = 0, m_trailer_bytes = 0;
    bool m_finished = false;
};

// Unfiltering, for 3 and 4 bytes a pixel. Each writes the row's bytes into `row` from the
// filtered bytes `in` and the unfiltered row above, `above`; both rows may be read and written
// up to 4 bytes past their end, and `row` reads as zeros for 4 bytes before its start.

// One pixel's bytes as the low lanes of a vector, and back.
__m128i pixel_lanes(const std::uint8_t* p) { return _mm_cvtsi32_si128(static_cast<int>(load32(p))); }
void store_pixel(std::uint8_t* p, __m128i lanes) { store32(p, static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes))); }

void unfilter_sub(const std::uint8_t* in, std::uint8_t* row, std::size_t bytes, std::size_t pixel_bytes)
{
    __m128i left = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += pixel_bytes) {
        left = _mm_add_epi8(pixel_lanes(in + i), left);
        store_pixel(row + i, left);
    }
}

void unfilter_up(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        row[i] = static_cast<std::uint8_t>(in[i] + above[i]);
}

// The average of left and up rounded down is the complement of the rounded-up average (pavgb) of
// their complements. So the complement of each pixel is carried to the next: it is that rounded-up
// average less the filtered bytes, two instructions from one pixel to the next.
void unfilter_average(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row, std::size_t bytes,
                      std::size_t pixel_bytes)
{
    const __m128i all_ones = _mm_set1_epi8(-1);
    __m128i not_left = all_ones;
    for (std::size_t i = 0; i < bytes; i += pixel_bytes) {
        const __m128i not_up = _mm_xor_si128(pixel_lanes(above + i), all_ones);
        not_left = _mm_sub_epi8(_mm_avg_epu8(not_left, not_up), pixel_lanes(in + i));
        store_pixel(row + i, _mm_xor_si128(not_left, all_ones));
    }
}

__m128i widened(const std::uint8_t* p) { return _mm_unpacklo_epi8(pixel_lanes(p), _mm_setzero_si128()); }

__m128i absolute(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Chooses, for each lane, `when_clear` where the mask is clear and `when_set` where it is set.
__m128i choose(__m128i mask, __m128i when_clear, __m128i when_set)
{
    return _mm_or_si128(_mm_andnot_si128(mask, when_clear), _mm_and_si128(mask, when_set));
}

// The Paeth predictor on the pixel's channels at once, in 16-bit lanes. With a the pixel on the
// left, b the one above and c the one above on the left, it chooses a when |b - c| is smallest of
// |b - c|, |a - c| and |a + b - 2c|, else b when |a - c| is no larger than |a + b - 2c|, else c.
// Only a carries from one pixel to the next, so all that does not depend on it is worked out
// aside (the out-of-order processor does so ahead), and the chain from one pixel to the next is
// about seven instructions long: each absolute value is the larger of a difference and its
// negation, both one step from a.
void unfilter_paeth(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row, std::size_t bytes,
                    std::size_t pixel_bytes)
{
    const __m128i low_bytes = _mm_set1_epi16(0xFF);
    __m128i left = _mm_setzero_si128(), above_left = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += pixel_bytes) {
        const __m128i up = widened(above + i), filtered = widened(in + i);
        const __m128i up_step = _mm_sub_epi16(up, above_left);                  // b - c
        const __m128i to_left = absolute(up_step);                              // |b - c|
        const __m128i twice_back = _mm_sub_epi16(above_left, up_step);          // 2c - b
        const __m128i twice_forth = _mm_sub_epi16(up_step, above_left);         // b - 2c
        const __m128i with_up = _mm_and_si128(_mm_add_epi16(filtered, up), low_bytes);
        const __m128i with_above_left = _mm_and_si128(_mm_add_epi16(filtered, above_left), low_bytes);

        const __m128i to_up = _mm_max_epi16(_mm_sub_epi16(left, above_left), _mm_sub_epi16(above_left, left));
        const __m128i to_above_left = _mm_max_epi16(_mm_add_epi16(left, twice_forth), _mm_sub_epi16(twice_back, left));
        const __m128i with_left = _mm_and_si128(_mm_add_epi16(filtered, left), low_bytes);
        const __m128i not_left = _mm_cmpgt_epi16(to_left, _mm_min_epi16(to_up, to_above_left));
        const __m128i up_or_above_left = choose(_mm_cmpgt_epi16(to_up, to_above_left), with_up, with_above_left);
        left = choose(not_left, with_left, up_or_above_left);
        above_left = up;
        store_pixel(row + i, _mm_packus_epi16(left, left));
    }
}

// False for a filter type that does not exist.
bool unfilter(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* row,
              std::size_t bytes, std::size_t pixel_bytes)
{
    switch (filter) {
    case 0: std::memcpy(row, in, bytes); return true;
    case 1: unfilter_sub(in, row, bytes, pixel_bytes); return true;
    case 2: unfilter_up(in, above, row, bytes); return true;
    case 3: unfilter_average(in, above, row, bytes, pixel_bytes); return true;
    case 4: unfilter_paeth(in, above, row, bytes, pixel_bytes); return true;
    default: return false;
    }
}

// Red, green and blue bytes into the picture's native words, one pixel at a time and, where the
// processor has SSSE3 (nearly all that run this program), four at a time with one shuffle.
void convert_rgb_each(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x)
        out[x] = 0xFF000000u | __builtin_bswap32(load32(row + 3 * x)) >> 8;
}

__attribute__((target("ssse3"))) void convert_rgb_by_four(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    // Blue, green, red of each of four pixels into its word's low three bytes; -1 makes a zero.
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * x)); // 4 bytes past
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(_mm_shuffle_epi8(pixels, order), opaque));
    }
    convert_rgb_each(row + 3 * x, out + x, width - x);
}

void convert_rgb(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    static const bool has_shuffle = __builtin_cpu_supports("ssse3");
    if (has_shuffle)
        convert_rgb_by_four(row, out, width);
    else
        convert_rgb_each(row, out, width);
}

// Two pixels' red, green, blue and alpha in 16-bit lanes, premultiplied, as blue, green, red and
// alpha: (c × a + 127) / 255 for each colour, and (a × 255 + 127) / 255 = a for the alpha. The
// division is t × 0x8081 / 2^23, exact for every t below 2^16.
__m128i premultiplied_pair(__m128i pixels)
{
    const __m128i alpha_lanes = _mm_set_epi16(0xFF, 0, 0, 0, 0xFF, 0, 0, 0);
    const __m128i factors = _mm_or_si128(_mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xFF), 0xFF), alpha_lanes);
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(pixels, factors), _mm_set1_epi16(127));
    const __m128i quotient = _mm_srli_epi16(_mm_mulhi_epu16(t, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
    // red and blue change places
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(quotient, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
}

void convert_rgba(const std::uint8_t* row, std::uint32_t* out, std::size_t width)
{
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
        const __m128i zero = _mm_setzero_si128();
        const __m128i result = _mm_packus_epi16(premultiplied_pair(_mm_unpacklo_epi8(pixels, zero)),
                                                premultiplied_pair(_mm_unpackhi_epi8(pixels, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), result);
    }
    for (; x < width; ++x) {
        const std::uint32_t pixel = load32(row + 4 * x);
        out[x] = PremultipliedPixel(pixel & 0xFF, pixel >> 8 & 0xFF, pixel >> 16 & 0xFF, pixel >> 24);
    }
}

// When a picture is converted as it arrives and its data inflates to at least this many bytes,
// its rows are unfiltered and converted on a thread of their own, behind the inflater: the JPEG
// encoder, which waits for rows most of the time, leaves a core to spare for it. (The window's two
// decodes of one file keep both cores busy already; a thread more each only slowed them.) Under
// the fuzzer, small, so that its small files take that path too.
#ifdef KORVANTILE_FUZZING
constexpr std::uint64_t kRowsOnTheirOwnThread = 4u << 10;
#else
constexpr std::uint64_t kRowsOnTheirOwnThread = 8u << 20;
#endif

// Rows are converted only this far behind the data the inflater has made, which it looks back at
// (32 KiB) and which the pixels written in place must not reach.
constexpr std::uint64_t kBehindTheInflater = 64u << 10;

// For a window of rows, the data inflates into a window of about this size, plus the data that
// stays behind the inflater; under the fuzzer, small, so that it moves on often.
#ifdef KORVANTILE_FUZZING
constexpr std::size_t kDataWindowBytes = 4u << 10;
#else
constexpr std::size_t kDataWindowBytes = 1u << 20;
#endif

// Runs `convert` on a thread of its own each time more data has been inflated, with the count of
// bytes inflated so far and whether the picture has been handed over. `convert` returns false
// to stop for good.
class ConverterBehind {
public:
    explicit ConverterBehind(std::function<bool(std::uint64_t, bool)> convert)
        : m_convert(std::move(convert)), m_thread([this] { run(); })
    {
    }
    ~ConverterBehind() { Finish(); }
    ConverterBehind(const ConverterBehind&) = delete;
    ConverterBehind& operator=(const ConverterBehind&) = delete;

    // False once the converter has stopped for good.
    bool Inflated(std::uint64_t bytes, bool handed_over)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (m_stopped)
                return false;
            m_inflated = bytes;
            m_handed_over = handed_over;
        }
        m_changed.notify_one();
        return true;
    }

    // Waits until the converter has done all that was inflated so far, and waits for more; false
    // when it stopped for good.
    bool CatchUp()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done == m_inflated || m_stopped; });
        return !m_stopped;
    }

    // Waits until the converter has taken all that was inflated; false when it stopped for good.
    bool Finish()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_ending = true;
        }
        m_changed.notify_one();
        if (m_thread.joinable())
            m_thread.join();
        return !m_stopped;
    }

private:
    void run()
    {
        std::uint64_t taken = 0;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_inflated != taken || m_ending; });
            if (m_inflated == taken)
                return;
            taken = m_inflated;
            const bool handed_over = m_handed_over;
            lock.unlock();
            const bool going_on = m_convert(taken, handed_over);
            lock.lock();
            m_done = taken;
            m_stopped = !going_on;
            m_changed.notify_all();
            if (m_stopped)
                return;
        }
    }

    std::function<bool(std::uint64_t, bool)> m_convert;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_inflated = 0, m_done = 0;
    bool m_handed_over = false, m_ending = false, m_stopped = false;
    std::thread m_thread; // last: it starts once the rest is ready
};

} // namespace

std::vector<std::uint8_t> ProfileOfIccpChunk(const std::uint8_t* chunk, std::size_t length)
{
    const std::string_view data(reinterpret_cast<const char*>(chunk), length);
    const auto name_end = data.find('\0');
    if (name_end == std::string_view::npos || name_end + 2 > data.size() || data[name_end + 1] != 0)
        return {};
    const auto* compressed = reinterpret_cast<const Bytef*>(data.data() + name_end + 2);
    const auto compressed_size = static_cast<uLong>(data.size() - name_end - 2);
    // A profile states its own size in its first four bytes; inflate those first.
    std::vector<std::uint8_t> profile(4);
    uLongf size = 4;
    if (uncompress(profile.data(), &size, compressed, compressed_size) == Z_DATA_ERROR || size < 4)
        return {};
    const std::uint32_t declared = big_endian32(profile.data());
    if (declared < 128 || declared > (64u << 20))
        return {};
    profile.resize(declared);
    size = declared;
    if (uncompress(profile.data(), &size, compressed, compressed_size) != Z_OK || size != declared)
        return {};
    return profile;
}

DirectPng ReadPngDirect(int fd, const std::string& path, PictureArrival* arrival)
{
    static constexpr std::uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    const std::uint64_t file_bytes = FileSize(fd);
    Reader file(fd, static_cast<std::size_t>(std::clamp<std::uint64_t>(file_bytes, 64, 64u << 10)));

    // The signature and the header chunk, which must come first.
    std::uint8_t start[8 + 8 + 13 + 4];
    if (!file.Read(start, sizeof start) || std::memcmp(start, kSignature, 8) != 0 || big_endian32(start + 8) != 13 ||
        std::memcmp(start + 12, "IHDR", 4) != 0 || !checksum_holds(crc_with(0, start + 12, 17), start + 29))
        return {};
    const std::uint8_t* header = start + 16;
    const std::uint32_t width = big_endian32(header), height = big_endian32(header + 4);
    const int depth = header[8], colour_type = header[9];
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || depth != 8 ||
        (colour_type != 2 && colour_type != 6) || header[10] != 0 || header[11] != 0 || header[12] != 0)
        return {};
    const std::size_t pixel_bytes = colour_type == 2 ? 3 : 4;
    const std::size_t row_bytes = pixel_bytes * width;
    const std::uint64_t data_bytes = (row_bytes + 1) * std::uint64_t{height};
    const std::uint64_t largest_data = largest_data_chunk(row_bytes, height);

    // The data inflates into the end of the picture's memory (with a spare byte a row where the
    // filtered rows are larger than the pixels), so that each row's pixels can be written front to
    // back without overwriting data not yet read; or, for a window of rows, into a window of its own.
    const std::uint64_t picture_bytes = 4 * std::uint64_t{width} * height;
    constexpr std::size_t kReadPast = 16;
    const std::size_t spare = static_cast<std::size_t>(data_bytes > picture_bytes ? data_bytes - picture_bytes : 0) + kReadPast;
    DirectPng result;
    std::unique_ptr<StreamInflater> inflater;
    std::vector<std::uint8_t> staging; // the window of data, for a window of rows
    std::vector<std::uint8_t> piece; // of a data chunk, on its way to the inflater
    std::vector<std::uint8_t> profile, chunk;

    bool handed_over = false; // to the arrival
    // Two rows, each with four zero bytes before it (the pixel left of the first) and room after.
    constexpr std::size_t kRowMargin = 16;
    std::vector<std::uint8_t> rows;
    std::uint8_t *above = nullptr, *row = nullptr;
    // A reader that takes the rows in order gets them through a window of rows, and the data
    // inflates into a window of its own (see below).
    const std::int64_t held = arrival ? arrival->RowsToHold(width, height, 1) : height;
    const bool windowed = held < static_cast<std::int64_t>(height);
    const std::int64_t rows_between_waits = std::max<std::int64_t>(held / 4, 1);
    // Unfilters and converts the rows whose data has arrived, but for the last kBehindTheInflater
    // bytes; reports them to the arrival once the picture is handed over. False at a filter type
    // that does not exist.
    const auto convert_rows = [&](std::uint64_t inflated, bool report) {
        const std::uint64_t ready = inflated >= data_bytes                ? height
                                    : inflated > kBehindTheInflater ? (inflated - kBehindTheInflater) / (row_bytes + 1)
                                                                    : 0;
        std::int64_t reported = result.rows_final;
        for (std::int64_t y = result.rows_final; y < static_cast<std::int64_t>(ready); ++y) {
            // Into a window of rows: those before are handed on, and room is made for the next few.
            if (windowed && y % rows_between_waits == 0) {
                if (y != reported)
                    arrival->RowsFinal(reported = y);
                if (!arrival->WaitForRoom(std::min<std::int64_t>(y + rows_between_waits, height)))
                    return false;
            }
            const std::uint8_t* in = inflater->At(static_cast<std::uint64_t>(y) * (row_bytes + 1));
            if (!unfilter(in[0], in + 1, above, row, row_bytes, pixel_bytes))
                return false;
            if (pixel_bytes == 3)
                convert_rgb(row, result.picture->Row(y), width);
            else
                convert_rgba(row, result.picture->Row(y), width);
            std::swap(above, row);
            result.rows_final = y + 1;
        }
        if (report && result.rows_final != reported)
            arrival->RowsFinal(result.rows_final);
        return true;
    };
    // Large pictures' rows, as they arrive, are converted on a thread of their own (the rows and the
    // picture's rows that it writes are never those that the inflater writes or looks back at);
    // finished before anything is returned.
    std::optional<ConverterBehind> behind;
    const auto converted_so_far = [&] {
        return behind ? behind->Inflated(inflater->Made(), handed_over) : convert_rows(inflater->Made(), handed_over);
    };

    // The chunks to the end, the picture's data inflated and converted as it is read. Only the
    // order libpng takes without a word is taken: the header, ancillary chunks and at most one
    // suggested palette, the data chunks one after the other, ancillary chunks, the end. At
    // anything else the reader stops: with nothing, when nothing has been handed over (libpng
    // reads the file); with the picture as far as it got otherwise (libpng decides the rest).
    const auto stop = [&] {
        if (behind)
            behind->Finish();
        return handed_over ? std::move(result) : DirectPng{};
    };
    enum class Part { kBeforeData, kData, kAfterData } part = Part::kBeforeData;
    bool palette_seen = false, profile_seen = false;
    for (;;) {
        std::uint8_t chunk_header[8], stored_checksum[4];
        if (!file.Read(chunk_header, 8))
            return stop();
        const std::uint32_t length = big_endian32(chunk_header), type = big_endian32(chunk_header + 4);
        const bool data = type == chunk_type("IDAT");
        if (!is_chunk_name(chunk_header + 4) || length > (data ? largest_data : kLargestChunk))
            return stop();
        std::uint32_t checksum = crc_with(0, chunk_header + 4, 4);
        if (data) {
            if (part == Part::kAfterData)
                return stop();
            if (part == Part::kBeforeData) {
                part = Part::kData;
                // The memory is committed as the inflater first writes it (in huge pages), not all at
                // once: both of the window's decodes start here together, and committing hundreds
                // of megabytes at once held up the window's own thread for a fifth of a second.
                CheckDeclaredSize(path, width, height, static_cast<int>(8 * pixel_bytes), file_bytes, Expansion::kDeflate);
                if (windowed) {
                    // The rows are converted as soon as the window of data is full, and the data
                    // not yet converted moves to its start.
                    result.picture = std::make_shared<Picture>(width, height, Picture::Window{held});
                    const std::size_t window_bytes = kDataWindowBytes + 2 * (row_bytes + 1) + kBehindTheInflater;
                    staging.resize(window_bytes + kReadPast);
                    inflater = std::make_unique<StreamInflater>(staging.data(), data_bytes, kReadPast, window_bytes, [&] {
                        if (converted_so_far() && (!behind || behind->CatchUp()))
                            inflater->Forget(static_cast<std::uint64_t>(result.rows_final) * (row_bytes + 1));
                    });
                    arrival->Started(result.picture);
                    handed_over = true;
                } else {
                    result.picture = std::make_shared<Picture>(width, height, Picture::Commit::AsWritten, spare);
                    inflater = std::make_unique<StreamInflater>(result.picture->Data() + picture_bytes + spare - kReadPast - data_bytes,
                                                                data_bytes, kReadPast);
                }
                piece.resize(kPieceBytes);
                rows.resize(2 * (row_bytes + 2 * kRowMargin));
                above = rows.data() + kRowMargin;
                row = above + row_bytes + 2 * kRowMargin;
                result.picture->SetIccProfile(std::move(profile));
                if (arrival && data_bytes >= kRowsOnTheirOwnThread)
                    behind.emplace(convert_rows);
            }
            for (std::uint32_t left = length; left;) {
                const std::uint32_t bytes = std::min<std::uint32_t>(left, kPieceBytes);
                if (!file.Read(piece.data(), bytes) || !inflater->Take(piece.data(), bytes))
                    return stop();
                checksum = crc_with(checksum, piece.data(), bytes);
                left -= bytes;
                // Handed over once the stream's header shows a stream this reader takes.
                if (arrival && !handed_over && inflater->HeaderRead()) {
                    arrival->Started(result.picture);
                    handed_over = true;
                }
                if (!converted_so_far())
                    return stop();
            }
            if (!file.Read(stored_checksum, 4) || !checksum_holds(checksum, stored_checksum))
                return stop();
            continue;
        }
        if (part == Part::kData)
            part = Part::kAfterData;
        chunk.resize(length);
        if (!file.Read(chunk.data(), length) || !file.Read(stored_checksum, 4))
            return stop();
        const bool critical = !(chunk_header[4] & 0x20);
        if (!checksum_holds(crc_with(checksum, chunk.data(), length), stored_checksum)) {
            // A damaged ancillary chunk is passed over, wherever it stands, as libpng does; a
            // damaged critical one libpng refuses.
            if (critical)
                return stop();
            continue;
        }
        if (type == chunk_type("IEND")) {
            if (length != 0 || part == Part::kBeforeData)
                return stop();
            break;
        }
        if (type == chunk_type("PLTE")) {
            if (part != Part::kBeforeData || palette_seen || length == 0 || length % 3 != 0 || length > 3 * 256)
                return stop();
            palette_seen = true;
        } else if (critical || type == chunk_type("tRNS")) {
            return stop();
        } else if (type == chunk_type("iCCP") && !profile_seen) {
            // Only the first profile counts, and only before the picture's data.
            profile_seen = true;
            if (part == Part::kBeforeData)
                profile = ProfileOfIccpChunk(chunk.data(), chunk.size());
        }
    }
    if (!inflater->EndedExactly() || (behind && !behind->Finish()) || !convert_rows(data_bytes, handed_over))
        return stop();
    result.whole = true;
    return result;
}

} // namespace fw
