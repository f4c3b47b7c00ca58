// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/PngDirect.h"

#include "engine/codecs/FileBytes.h"
#include "engine/codecs/Limits.h"
#include "engine/codecs/PngPasses.h"
#include "engine/codecs/PngRows.h"
#include "engine/codecs/StreamInflater.h"
#include "engine/core/Rows.h"
#include "engine/core/WorkBehind.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace engine {
namespace {

// A data chunk goes to the inflater in pieces of at most this size (under the fuzzer, small and
// odd, so that the stream is taken in many pieces cut anywhere).
#ifdef KORVANTILE_FUZZING
constexpr std::uint32_t kPieceBytes = 61;
#else
constexpr std::uint32_t kPieceBytes = 256 << 10;
#endif

// libpng refuses a file with any chunk larger than this, but for the picture's data.
constexpr std::uint32_t kLargestChunk = 8'000'000;

// libpng's bound on one IDAT chunk: the picture's data as stored without compression (with six
// bytes more a row for an interlaced picture).
std::uint64_t largest_data_chunk(std::uint64_t row_bytes, std::uint64_t height, bool interlaced)
{
    constexpr std::uint64_t kLargest = 0x7FFFFFFF;
    const std::uint64_t row = row_bytes + 1 + (interlaced ? 6 : 0);
    if (height > 0xFFFFFFFFu / row)
        return std::max<std::uint64_t>(kLargestChunk, kLargest);
    const std::uint64_t data = height * row;
    const std::uint64_t limit = std::min(kLargest, data + 6 + 5 * (data / std::min<std::uint64_t>(row, 32566) + 1));
    return std::max<std::uint64_t>(kLargestChunk, limit);
}

bool is_chunk_name(const std::uint8_t* type)
{
    return std::all_of(type, type + 4, [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool checksum_holds([[maybe_unused]] std::uint32_t computed, [[maybe_unused]] const std::uint8_t* stored)
{
#ifdef KORVANTILE_FUZZING
    return true; // a mutated byte would almost always fail it, as libpng is told to let pass
#else
    return computed == BigEndian32(stored);
#endif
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
    const std::uint32_t declared = BigEndian32(profile.data());
    if (declared < 128 || declared > (64u << 20))
        return {};
    profile.resize(declared);
    size = declared;
    if (uncompress(profile.data(), &size, compressed, compressed_size) != Z_OK || size != declared)
        return {};
    return profile;
}

namespace {

// One reading of a file by the direct reader: the steps of ReadPngDirect and what they share.
class DirectReader {
public:
    DirectReader(int fd, const std::string& path, RowSink& sink, const DecodeOptions& options)
        : m_path(path), m_sink(sink), m_options(options), m_file_bytes(FileSize(fd)),
          m_file(fd, static_cast<std::size_t>(std::clamp<std::uint64_t>(m_file_bytes, 64, 64u << 10)))
    {
    }

    // The chunks to the end, the picture's data inflated and converted as it is read. Only the
    // order libpng takes without a word is taken: the header, ancillary chunks and at most one
    // suggested palette, the data chunks one after the other, ancillary chunks, the end. At
    // anything else the reader stops (see stop()).
    DirectPng Read()
    {
        if (!read_header())
            return {};
        for (;;) {
            std::uint8_t chunk_header[8];
            if (!m_file.Read(chunk_header, 8))
                return stop();
            const std::uint32_t length = BigEndian32(chunk_header), type = BigEndian32(chunk_header + 4);
            const bool data = type == PngChunkType("IDAT");
            if (!is_chunk_name(chunk_header + 4) || length > (data ? m_largest_data : kLargestChunk))
                return stop();
            const std::uint32_t checksum = ChunkCrc(0, chunk_header + 4, 4);
            if (data) {
                if (m_part == Part::kAfterData)
                    return stop();
                if (m_part == Part::kBeforeData && m_indexed && !m_palette_seen)
                    return stop(); // libpng says what is missing
                if (m_part == Part::kBeforeData)
                    begin_data();
                if (!take_data(length, checksum))
                    return stop();
                continue;
            }
            if (m_part == Part::kData)
                m_part = Part::kAfterData;
            const Next next = take_other(chunk_header, length, checksum);
            if (next == Next::kStop)
                return stop();
            if (next == Next::kEnd)
                break;
        }
        if (!m_inflater->EndedExactly() || (m_behind && !m_behind->Finish()) || !convert_rows(m_data_bytes, m_handed_over))
            return stop();
        m_result.whole = true;
        return std::move(m_result);
    }

private:
    enum class Part { kBeforeData, kData, kAfterData };
    // Where the data inflates and how its rows become the picture's, chosen from the header:
    enum class Layout {
        // A picture that keeps every row, not interlaced: into the end of the picture's own memory
        // (with a spare byte a row where the filtered rows are larger than the pixels), so that
        // each row's pixels can be written front to back without overwriting data not yet read.
        kInPlace,
        // A window of rows, or an interlaced picture that keeps every row: into a window of data,
        // whose rows are converted as soon as it is full, and the data not yet converted moved to
        // its start (make_room); an interlaced picture's passes have their pixels put straight
        // into the picture's rows.
        kStaged,
        // An interlaced picture through a window of rows: every pass but the last has pixels in
        // most rows, so the data is held whole, at its own depth, unfiltered in place as it
        // arrives; the picture's rows are put together from it, and handed on, as the last
        // pass's rows arrive.
        kHeldWhole,
    };
    enum class Next { kGoOn, kEnd, kStop };

    // The signature and the header chunk, which must come first: false for a file of a kind this
    // reader does not take.
    bool read_header()
    {
        static constexpr std::uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
        std::uint8_t start[8 + 8 + 13 + 4];
        if (!m_file.Read(start, sizeof start) || std::memcmp(start, kSignature, 8) != 0 || BigEndian32(start + 8) != 13 ||
            std::memcmp(start + 12, "IHDR", 4) != 0 || !checksum_holds(ChunkCrc(0, start + 12, 17), start + 29))
            return false;
        const std::uint8_t* header = start + 16;
        m_width = BigEndian32(header);
        m_height = BigEndian32(header + 4);
        const int depth = header[8], colour_type = header[9];
        // Grey (0), RGB (2), palette (3), grey and alpha (4) and RGBA (6), of eight bits a sample,
        // or sixteen but for palettes.
        if (m_width == 0 || m_height == 0 || m_width > 0x7FFFFFFF || m_height > 0x7FFFFFFF || (depth != 8 && depth != 16) ||
            colour_type == 1 || colour_type == 5 || colour_type > 6 || (depth == 16 && colour_type == 3) || header[10] != 0 ||
            header[11] != 0 || header[12] > 1)
            return false;
        m_interlaced = header[12] == 1;
        m_indexed = colour_type == 3;
        m_channels = colour_type == 0 || m_indexed ? 1 : colour_type == 4 ? 2 : colour_type == 2 ? 3 : 4;
        m_sixteen_bits = depth == 16;
        m_pixel_bytes = m_channels * (m_sixteen_bits ? 2 : 1);
        m_row_bytes = m_pixel_bytes * m_width;
        m_data_bytes = (m_row_bytes + 1) * std::uint64_t{m_height};
        if (m_interlaced) {
            m_passes.emplace(m_width, m_height, m_pixel_bytes);
            m_data_bytes = m_passes->DataBytes();
        }
        m_largest_data = largest_data_chunk(m_row_bytes, m_height, m_interlaced);
        // A reader that takes the rows in order gets them through a window of rows, and the data
        // inflates into a window of its own (see begin_data).
        m_held = m_sink.RowsToHold(m_width, m_height, 1);
        const bool windowed = m_held < static_cast<std::int64_t>(m_height);
        m_layout = !windowed && !m_interlaced ? Layout::kInPlace : windowed && m_interlaced ? Layout::kHeldWhole : Layout::kStaged;
        // Rows are handed on, and a cancelled decode stops, every few rows: a quarter of a window
        // of rows, or 64 rows of a picture that holds every row.
        m_rows_between_waits = windowed ? std::max<std::int64_t>(m_held / 4, 1) : 64;
        return true;
    }

    // At the first data chunk: the picture, the inflater and the rows to unfilter into.
    void begin_data()
    {
        m_part = Part::kData;
        // The memory is committed as the inflater first writes it (in huge pages), not all at
        // once: both of the window's decodes start here together, and committing hundreds of
        // megabytes at once held up the window's own thread for a fifth of a second.
        CheckDeclaredSize(m_path, m_width, m_height, static_cast<int>(8 * m_pixel_bytes), m_file_bytes, Expansion::kDeflate,
                          m_options);
        if (m_layout == Layout::kHeldWhole) {
            m_result.picture = std::make_shared<Picture>(m_width, m_height, Picture::Window{m_held});
            m_held_data.reset(new std::uint8_t[m_data_bytes + kReadPast]);
            m_inflater = std::make_unique<StreamInflater>(m_held_data.get(), m_data_bytes, kReadPast);
            m_final_row.resize(m_row_bytes + kRowMargin);
            m_sink.Started(m_result.picture);
            m_handed_over = true;
        } else if (m_layout == Layout::kStaged) {
            const bool windowed = !m_interlaced;
            m_result.picture = windowed ? std::make_shared<Picture>(m_width, m_height, Picture::Window{m_held})
                                        : std::make_shared<Picture>(m_width, m_height, Picture::Commit::AsWritten);
            const std::size_t window_bytes = kDataWindowBytes + 2 * (m_row_bytes + 1) + kBehindTheInflater;
            m_staging.resize(window_bytes + kReadPast);
            m_inflater = std::make_unique<StreamInflater>(m_staging.data(), m_data_bytes, kReadPast, window_bytes,
                                                          [this] { make_room(); });
            if (windowed) {
                m_sink.Started(m_result.picture);
                m_handed_over = true;
            }
        } else {
            const std::uint64_t picture_bytes = 4 * std::uint64_t{m_width} * m_height;
            const std::size_t spare =
                static_cast<std::size_t>(m_data_bytes > picture_bytes ? m_data_bytes - picture_bytes : 0) + kReadPast;
            m_result.picture = std::make_shared<Picture>(m_width, m_height, Picture::Commit::AsWritten, spare);
            m_inflater = std::make_unique<StreamInflater>(m_result.picture->Data() + picture_bytes + spare - kReadPast - m_data_bytes,
                                                          m_data_bytes, kReadPast);
        }
        m_piece.resize(kPieceBytes);
        m_rows.resize(2 * (m_row_bytes + 2 * kRowMargin));
        m_above = m_rows.data() + kRowMargin;
        m_row = m_above + m_row_bytes + 2 * kRowMargin;
        if (m_interlaced) {
            m_zeros.resize(m_row_bytes + kRowMargin);
            m_pass_pixels.resize(m_width);
        }
        if (m_sixteen_bits)
            m_scaled.resize(m_channels * std::size_t{m_width} + kRowMargin);
        m_result.picture->SetIccProfile(std::move(m_profile));
        if (grey_throughout())
            m_result.picture->SetGreyThroughout();
        // Large pictures' rows, as they arrive, are converted on a thread of their own (the rows
        // and the picture's rows that it writes are never those that the inflater writes or looks
        // back at); finished before anything is returned.
        if (m_sink.TakesRowsInOrder() && m_data_bytes >= kRowsOnTheirOwnThread)
            m_behind.emplace([this](std::uint64_t inflated) { return convert_rows(inflated, m_handed_over); });
    }

    // One data chunk, inflated piece by piece and its rows converted as they arrive.
    bool take_data(std::uint32_t length, std::uint32_t checksum)
    {
        for (std::uint32_t left = length; left;) {
            const std::uint32_t bytes = std::min<std::uint32_t>(left, kPieceBytes);
            if (!m_file.Read(m_piece.data(), bytes) || !m_inflater->Take(m_piece.data(), bytes))
                return false;
            checksum = ChunkCrc(checksum, m_piece.data(), bytes);
            left -= bytes;
            // Handed over once the stream's header shows a stream this reader takes.
            if (!m_handed_over && m_inflater->HeaderRead()) {
                m_sink.Started(m_result.picture);
                m_handed_over = true;
            }
            if (!converted_so_far())
                return false;
        }
        std::uint8_t stored_checksum[4];
        return m_file.Read(stored_checksum, 4) && checksum_holds(checksum, stored_checksum);
    }

    // A chunk other than the data.
    Next take_other(const std::uint8_t* chunk_header, std::uint32_t length, std::uint32_t checksum)
    {
        std::uint8_t stored_checksum[4];
        m_chunk.resize(length);
        if (!m_file.Read(m_chunk.data(), length) || !m_file.Read(stored_checksum, 4))
            return Next::kStop;
        const std::uint32_t type = BigEndian32(chunk_header + 4);
        const bool critical = !(chunk_header[4] & 0x20);
        // A damaged ancillary chunk is passed over, wherever it stands, as libpng does, unless it
        // changes how the picture looks; those and a damaged critical one libpng refuses.
        if (!checksum_holds(ChunkCrc(checksum, m_chunk.data(), length), stored_checksum))
            return critical || ChunkChangesTheLook({reinterpret_cast<const char*>(chunk_header + 4), 4}) ? Next::kStop : Next::kGoOn;
        if (type == PngChunkType("IEND"))
            return length != 0 || m_part == Part::kBeforeData ? Next::kStop : Next::kEnd;
        if (type == PngChunkType("PLTE")) {
            // The palette of a picture of indices, or one suggested for a colour picture; a grey
            // one has none (libpng decides).
            if (m_part != Part::kBeforeData || m_palette_seen || length == 0 || length % 3 != 0 || length > 3 * 256 ||
                (m_channels < 3 && !m_indexed))
                return Next::kStop;
            m_palette_seen = true;
            m_palette_size = length / 3;
            for (std::size_t i = 0; i < m_palette_size; ++i)
                m_colours[i] = 0xFF000000u | std::uint32_t{m_chunk[3 * i]} << 16 | std::uint32_t{m_chunk[3 * i + 1]} << 8 | m_chunk[3 * i + 2];
        } else if (type == PngChunkType("tRNS") && m_indexed && m_palette_seen && !m_transparency_seen &&
                   m_part == Part::kBeforeData && length > 0 && length <= m_palette_size) {
            // The palette's alphas, after its colours; the entries beyond stay opaque. Any other
            // transparency libpng decides.
            m_transparency_seen = true;
            for (std::size_t i = 0; i < length; ++i) {
                const std::uint32_t colour = m_colours[i];
                m_colours[i] = PremultipliedPixel(colour >> 16 & 0xFF, colour >> 8 & 0xFF, colour & 0xFF, m_chunk[i]);
            }
        } else if (critical || type == PngChunkType("tRNS")) {
            return Next::kStop;
        } else if (type == PngChunkType("iCCP") && !m_profile_seen) {
            // Only the first profile counts, and only before the picture's data.
            m_profile_seen = true;
            if (m_part == Part::kBeforeData)
                m_profile = ProfileOfIccpChunk(m_chunk.data(), m_chunk.size());
        }
        return Next::kGoOn;
    }

    // Unfilters and converts the rows whose data has arrived, but for the last kBehindTheInflater
    // bytes; reports them to the sink once the picture is handed over. False at a filter type
    // that does not exist.
    bool convert_rows(std::uint64_t inflated, bool report)
    {
        if (m_interlaced)
            return convert_interlaced_rows(inflated, report);
        const std::uint64_t ready = inflated >= m_data_bytes           ? m_height
                                    : inflated > kBehindTheInflater ? (inflated - kBehindTheInflater) / (m_row_bytes + 1)
                                                                    : 0;
        std::int64_t reported = m_result.rows_final;
        for (std::int64_t y = m_result.rows_final; y < static_cast<std::int64_t>(ready); ++y) {
            // Those before are handed on and, in a window of rows, room is made for the next few.
            if (report && y % m_rows_between_waits == 0) {
                m_sink.NextRows(y, std::min<std::int64_t>(y + m_rows_between_waits, m_height));
                reported = y;
            }
            const std::uint8_t* in = m_inflater->At(static_cast<std::uint64_t>(y) * (m_row_bytes + 1));
            if (!UnfilterPngRow(in[0], in + 1, m_above, m_row, m_row_bytes, m_pixel_bytes))
                return false;
            if (!convert_row(m_row, m_result.picture->Row(y)))
                return false;
            std::swap(m_above, m_row);
            m_result.rows_final = y + 1;
        }
        if (report && m_result.rows_final != reported)
            m_sink.RowsFinal(m_result.rows_final);
        return true;
    }

    // The passes' rows whose data has arrived, but for the last kBehindTheInflater bytes,
    // unfiltered in place; then the picture's rows that they complete, put together, converted
    // and reported as convert_rows does. Passes come in order, and every row of the picture has
    // pixels of the last pass or only of those before it: rows 2j and 2j + 1 are complete with
    // row j of the last pass.
    bool convert_interlaced_rows(std::uint64_t inflated, bool report)
    {
        const std::uint64_t available = inflated >= m_data_bytes         ? m_data_bytes
                                        : inflated > kBehindTheInflater ? inflated - kBehindTheInflater
                                                                        : 0;
        for (; m_passes->Next(available); m_passes->Taken()) {
            const auto& pass = m_passes->CurrentPass();
            const std::uint64_t at = m_passes->CurrentStart();
            if (m_layout != Layout::kHeldWhole) {
                if (!put_pass_row(pass, m_inflater->At(at)))
                    return false;
                continue;
            }
            std::uint8_t* in = m_held_data.get() + at;
            const std::uint8_t* above = m_passes->CurrentRow() ? in - pass.row_bytes : m_zeros.data();
            if (!UnfilterPngRow(in[0], in + 1, above, m_row, pass.row_bytes, m_pixel_bytes))
                return false;
            std::memcpy(in + 1, m_row, pass.row_bytes);
        }
        const std::int64_t ready = m_passes->RowsComplete();
        std::int64_t reported = m_result.rows_final;
        for (std::int64_t y = m_result.rows_final; y < ready; ++y) {
            if (report && y % m_rows_between_waits == 0) {
                m_sink.NextRows(y, std::min<std::int64_t>(y + m_rows_between_waits, m_height));
                reported = y;
            }
            if (m_layout == Layout::kHeldWhole &&
                !convert_row(m_passes->Assembled(m_held_data.get(), static_cast<std::uint32_t>(y), m_final_row.data()),
                             m_result.picture->Row(y)))
                return false;
            m_result.rows_final = y + 1;
        }
        if (report && m_result.rows_final != reported)
            m_sink.RowsFinal(m_result.rows_final);
        return true;
    }

    // A picture that keeps every row: the current row of a pass, filtered as `in` holds it,
    // unfiltered and converted, its pixels put straight into their places in the picture's rows.
    bool put_pass_row(const PngPasses::Pass& pass, const std::uint8_t* in)
    {
        const std::uint32_t row = m_passes->CurrentRow();
        const PngPasses::Grid& grid = pass.grid;
        if (!UnfilterPngRow(in[0], in + 1, row ? m_above : m_zeros.data(), m_row, pass.row_bytes, m_pixel_bytes) ||
            !convert_row(m_row, m_pass_pixels.data(), pass.width))
            return false;
        std::uint32_t* out = m_result.picture->Row(grid.y0 + std::int64_t{row} * grid.dy) + grid.x0;
        for (std::size_t i = 0; i < pass.width; ++i)
            out[i * grid.dx] = m_pass_pixels[i];
        std::swap(m_above, m_row);
        return true;
    }

    // One unfiltered row of samples, `width` pixels (the picture's by default), into the
    // picture's native words. False at a palette index beyond the palette, whose meaning libpng
    // decides.
    bool convert_row(const std::uint8_t* row, std::uint32_t* out, std::size_t width = 0)
    {
        width = width ? width : m_width;
        const std::uint8_t* samples = row;
        if (m_sixteen_bits) {
            ScalePngSamples(row, m_scaled.data(), m_channels * width);
            samples = m_scaled.data();
        }
        switch (m_indexed ? 0 : m_channels) {
        case 0: return ConvertPaletteRow(samples, out, width, m_colours.data(), m_palette_size);
        case 1: ConvertGreyRow(samples, out, width); break;
        case 2: ConvertGreyAlphaRow(samples, out, width); break;
        case 3: ConvertRgbRow(samples, out, width); break;
        default: ConvertRgbaRow(samples, out, width); break;
        }
        return true;
    }

    // The rows of all that was inflated so far converted, here or by the thread behind.
    bool converted_so_far()
    {
        return m_behind ? m_behind->Given(m_inflater->Made()) : convert_rows(m_inflater->Made(), m_handed_over);
    }

    // The window of data is full: its rows are converted, and the data they no longer need
    // forgotten (all but the row above the next, for an interlaced picture's next pass row).
    void make_room()
    {
        if (!converted_so_far() || (m_behind && !m_behind->CatchUp(m_inflater->Made())))
            return;
        if (!m_interlaced)
            m_inflater->Forget(static_cast<std::uint64_t>(m_result.rows_final) * (m_row_bytes + 1));
        else if (!m_passes->AllTaken())
            m_inflater->Forget(m_passes->CurrentStart());
    }

    // Grey and grey-and-alpha pictures are grey throughout, and so are those of indices into a
    // palette of greys (an index beyond the palette, which libpng decides, gives black).
    bool grey_throughout() const
    {
        if (!m_indexed)
            return m_channels <= 2;
        return std::all_of(m_colours.begin(), m_colours.begin() + static_cast<long>(m_palette_size), IsGreyPixel);
    }

    // Where the reader stops: with nothing, when nothing has been handed over (libpng reads the
    // file); with the picture as far as it got otherwise (libpng decides the rest).
    DirectPng stop()
    {
        if (m_behind)
            m_behind->Finish();
        return m_handed_over ? std::move(m_result) : DirectPng{};
    }

    // Two rows, each with room before and after it.
    static constexpr std::size_t kRowMargin = 16;
    static constexpr std::size_t kReadPast = 16;

    const std::string& m_path;
    RowSink& m_sink;
    const DecodeOptions& m_options;
    const std::uint64_t m_file_bytes;
    ForwardReader m_file;
    std::uint32_t m_width = 0, m_height = 0;
    std::size_t m_channels = 0, m_pixel_bytes = 0, m_row_bytes = 0;
    bool m_sixteen_bits = false, m_interlaced = false;
    std::optional<PngPasses> m_passes;           // an interlaced picture's
    std::unique_ptr<std::uint8_t[]> m_held_data; // an interlaced picture's data, held whole
    std::vector<std::uint8_t> m_final_row;       // a row put together from the passes
    std::vector<std::uint8_t> m_zeros;           // the row above each pass's first
    std::vector<std::uint32_t> m_pass_pixels;    // a pass's row, converted
    std::uint64_t m_data_bytes = 0, m_largest_data = 0;
    std::int64_t m_held = 0, m_rows_between_waits = 1;
    Layout m_layout = Layout::kInPlace;

    Part m_part = Part::kBeforeData;
    bool m_palette_seen = false, m_profile_seen = false;
    bool m_indexed = false, m_transparency_seen = false; // a picture of indices into its palette, and its alphas
    std::array<std::uint32_t, 256> m_colours{}; // the palette's colours as native words
    std::size_t m_palette_size = 0;
    std::atomic<bool> m_handed_over = false; // to the sink (read by the thread behind)
    DirectPng m_result;
    std::unique_ptr<StreamInflater> m_inflater;
    std::vector<std::uint8_t> m_staging; // the window of data, for a window of rows
    std::vector<std::uint8_t> m_piece;   // of a data chunk, on its way to the inflater
    std::vector<std::uint8_t> m_profile, m_chunk;
    std::vector<std::uint8_t> m_rows;
    std::vector<std::uint8_t> m_scaled; // a row of sixteen-bit samples in eight bits
    std::uint8_t *m_above = nullptr, *m_row = nullptr;
    std::optional<WorkBehind> m_behind; // last: it is finished before the rest goes
};

} // namespace

DirectPng ReadPngDirect(int fd, const std::string& path, RowSink& sink, const DecodeOptions& options)
{
    return DirectReader(fd, path, sink, options).Read();
}

} // namespace engine
