// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegHuffman.h"

#include "engine/codecs/JpegScan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace engine {
namespace {

using namespace jpegscan;

std::uint16_t big_endian16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

} // namespace

HuffmanTable OptimalHuffmanTable(const std::uint64_t (&counts)[256])
{
    // The standard's procedure (its Annex K.2): merge the two rarest symbols until one is left,
    // with one symbol more, counted once, whose code is given up at the end so that no code is all
    // ones; then lengths over 16 are folded back.
    constexpr int kSymbols = 257;
    std::array<std::uint64_t, kSymbols> frequency{};
    std::copy(std::begin(counts), std::end(counts), frequency.begin());
    frequency[256] = 1;
    std::array<int, kSymbols> code_size{}, next{};
    next.fill(-1);
    for (;;) {
        int c1 = -1, c2 = -1;
        std::uint64_t least = UINT64_MAX;
        for (int i = 0; i < kSymbols; ++i)
            if (frequency[static_cast<std::size_t>(i)] && frequency[static_cast<std::size_t>(i)] <= least) {
                least = frequency[static_cast<std::size_t>(i)];
                c1 = i;
            }
        least = UINT64_MAX;
        for (int i = 0; i < kSymbols; ++i)
            if (frequency[static_cast<std::size_t>(i)] && frequency[static_cast<std::size_t>(i)] <= least && i != c1) {
                least = frequency[static_cast<std::size_t>(i)];
                c2 = i;
            }
        if (c2 < 0)
            break;
        frequency[static_cast<std::size_t>(c1)] += frequency[static_cast<std::size_t>(c2)];
        frequency[static_cast<std::size_t>(c2)] = 0;
        for (int c = c1;; c = next[static_cast<std::size_t>(c)]) {
            ++code_size[static_cast<std::size_t>(c)];
            if (next[static_cast<std::size_t>(c)] < 0) {
                next[static_cast<std::size_t>(c)] = c2;
                break;
            }
        }
        for (int c = c2; c >= 0; c = next[static_cast<std::size_t>(c)])
            ++code_size[static_cast<std::size_t>(c)];
    }
    // Code lengths are at most the number of symbols.
    std::array<int, kSymbols + 1> bits{};
    for (int size : code_size)
        if (size)
            ++bits[static_cast<std::size_t>(size)];
    for (int i = kSymbols; i > 16; --i)
        while (bits[static_cast<std::size_t>(i)] > 0) {
            int j = i - 2;
            while (bits[static_cast<std::size_t>(j)] == 0)
                --j;
            bits[static_cast<std::size_t>(i)] -= 2;
            ++bits[static_cast<std::size_t>(i - 1)];
            bits[static_cast<std::size_t>(j + 1)] += 2;
            --bits[static_cast<std::size_t>(j)];
        }
    int longest = 16;
    while (bits[static_cast<std::size_t>(longest)] == 0)
        --longest;
    --bits[static_cast<std::size_t>(longest)]; // the code of the symbol added
    HuffmanTable table;
    for (int l = 1; l <= 16; ++l)
        table.bits[l] = static_cast<std::uint8_t>(bits[static_cast<std::size_t>(l)]);
    // Symbols in order of their lengths (before folding), and of their values within one length.
    for (int size = 1; size <= kSymbols; ++size)
        for (int symbol = 0; symbol < 256; ++symbol)
            if (code_size[static_cast<std::size_t>(symbol)] == size)
                table.symbols.push_back(static_cast<std::uint8_t>(symbol));
    return table;
}

namespace {

// What comes before the scan's coded data.
struct Header {
    std::vector<std::pair<std::size_t, std::size_t>> kept; // the segments kept as they are
    std::array<ReadTable, 8> tables;                      // DC 0-3, AC 4-7
    Scan scan;
    std::size_t scan_header = 0; // where the scan's header starts
    std::size_t data = 0;        // and its coded data
};

enum class Parsed { kDone, kIncomplete, kInvalid };

// The segments before the scan, but for the Huffman tables, are kept as they are; baseline
// sequential files only, without restart markers.
Parsed parse_header(std::span<const std::uint8_t> jpeg, Header* parsed)
{
    if (jpeg.size() < 2)
        return Parsed::kIncomplete;
    if (jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return Parsed::kInvalid;
    Header header;
    auto& [kept, tables, scan, scan_header, data] = header;
    bool have_frame = false;
    std::size_t at = 2;
    while (!data) {
        if (at + 4 > jpeg.size())
            return Parsed::kIncomplete;
        if (jpeg[at] != 0xFF)
            return Parsed::kInvalid;
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = big_endian16(jpeg, at + 2);
        if (length < 2)
            return Parsed::kInvalid;
        if (at + 2 + length > jpeg.size())
            return Parsed::kIncomplete;
        const std::span<const std::uint8_t> body = jpeg.subspan(at + 4, length - 2);
        if (marker == 0xC4) {
            for (std::size_t p = 0; p < body.size();) {
                if (p + 17 > body.size())
                    return Parsed::kInvalid;
                const int kind = body[p] >> 4, id = body[p] & 15;
                std::size_t count = 0;
                for (int l = 1; l <= 16; ++l)
                    count += body[p + static_cast<std::size_t>(l)];
                if (kind > 1 || id > 3 || p + 17 + count > body.size())
                    return Parsed::kInvalid;
                std::uint8_t bits[17]{};
                std::copy(body.begin() + static_cast<long>(p) + 1, body.begin() + static_cast<long>(p) + 17, bits + 1);
                if (!make_read_table(bits, body.data() + p + 17, count, tables[static_cast<std::size_t>(kind * 4 + id)]))
                    return Parsed::kInvalid;
                p += 17 + count;
            }
        } else {
            if (marker == 0xC0 || marker == 0xC1) {
                if (body.size() < 6 || body[0] != 8)
                    return Parsed::kInvalid;
                scan.height = big_endian16(body, 1);
                scan.width = big_endian16(body, 3);
                const std::size_t count = body[5];
                if (scan.width == 0 || scan.height == 0 || count == 0 || body.size() != 6 + 3 * count)
                    return Parsed::kInvalid;
                for (std::size_t i = 0; i < count; ++i) {
                    const FrameComponent c{body[6 + 3 * i], static_cast<std::uint8_t>(body[7 + 3 * i] >> 4),
                                           static_cast<std::uint8_t>(body[7 + 3 * i] & 15)};
                    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4)
                        return Parsed::kInvalid;
                    scan.frame.push_back(c);
                }
                have_frame = true;
            } else if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC8) || marker == 0xDC) {
                return Parsed::kInvalid; // progressive, lossless, arithmetic coding, or a height given later
            } else if (marker == 0xDD) {
                if (body.size() != 2 || big_endian16(body, 0) != 0)
                    return Parsed::kInvalid; // restart markers
            } else if (marker == 0xDA) {
                if (!have_frame || body.empty())
                    return Parsed::kInvalid;
                const std::size_t count = body[0];
                if (count == 0 || count > scan.frame.size() || body.size() != 1 + 2 * count + 3)
                    return Parsed::kInvalid;
                for (std::size_t i = 0; i < count; ++i) {
                    const auto found = std::find_if(scan.frame.begin(), scan.frame.end(),
                                                    [&](const FrameComponent& c) { return c.id == body[1 + 2 * i]; });
                    const int dc = body[2 + 2 * i] >> 4, ac = body[2 + 2 * i] & 15;
                    if (found == scan.frame.end() || dc > 3 || ac > 3)
                        return Parsed::kInvalid;
                    scan.components.push_back({static_cast<int>(found - scan.frame.begin()), dc, ac});
                }
                // Baseline sequential: every coefficient in one go.
                const std::size_t s = 1 + 2 * count;
                if (body[s] != 0 || body[s + 1] != 63 || body[s + 2] != 0)
                    return Parsed::kInvalid;
                scan_header = at;
                data = scan.data = at + 2 + length;
                *parsed = std::move(header);
                return Parsed::kDone;
            }
            kept.emplace_back(at, at + 2 + length);
        }
        at += 2 + length;
    }

    return Parsed::kInvalid;
}

// The symbols read from the file, before its end (which reading them finds).
bool read_scan(const std::uint8_t* bytes, std::size_t size, const Header& header, Symbols& read,
               const std::function<std::size_t(std::size_t)>& more = {}, const std::function<bool()>& abandoned = {})
{
    const auto layout = layout_of(header.scan, header.tables);
    if (!layout)
        return false;
    return read_symbols(bytes, size, header.data, *layout, header.tables, read, more, abandoned);
}

// Gives the pages of bytes `from` to `to` back to the system (they read as zeros after).
void release_pages(const std::uint8_t* from, const std::uint8_t* to)
{
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(to) / page * page;
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Whether the one scan, read, is followed by the end of the file.
bool ends_after_scan(const std::uint8_t* jpeg, std::size_t size, const Symbols& read)
{
    return read.data_end + 2 == size && jpeg[read.data_end] == 0xFF && jpeg[read.data_end + 1] == 0xD9;
}

// The file anew, appended to `out`: the segments kept, the new tables, the scan's header and its
// symbols coded with the new tables (`jpeg` is read only before the scan's coded data, which the
// symbols hold). The symbols are let go as they are coded.
void recode(const std::uint8_t* jpeg, const Header& header, Symbols& read, SpillingBytes& out)
{
    const Scan& scan = header.scan;
    // The tables the scan uses, each in a segment of its own, in the order libjpeg writes them:
    // for each component its DC table and then its AC table, each once.
    std::vector<std::size_t> order;
    for (const auto& c : scan.components)
        for (const auto t : {static_cast<std::size_t>(c.dc), static_cast<std::size_t>(4 + c.ac)})
            if (std::find(order.begin(), order.end(), t) == order.end())
                order.push_back(t);
    std::array<WriteTable, 8> codes;
    std::vector<std::uint8_t> tables;
    for (const std::size_t t : order) {
        std::uint64_t table_counts[256];
        std::copy(read.counts[t].begin(), read.counts[t].end(), table_counts);
        const HuffmanTable optimal = OptimalHuffmanTable(table_counts);
        codes[t] = make_write_table(optimal.bits, optimal.symbols);
        const std::size_t length = 2 + 17 + optimal.symbols.size();
        tables.insert(tables.end(), {0xFF, 0xC4, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                                     static_cast<std::uint8_t>((t / 4) << 4 | (t % 4))});
        tables.insert(tables.end(), optimal.bits + 1, optimal.bits + 17);
        tables.insert(tables.end(), optimal.symbols.begin(), optimal.symbols.end());
    }
    out.Append(jpeg, 2);
    for (const auto& [from, end] : header.kept)
        out.Append(jpeg + from, end - from);
    out.Append(tables.data(), tables.size());
    out.Append(jpeg + header.scan_header, header.data - header.scan_header);
    code_symbols(read, *layout_of(scan, header.tables), codes, HuffmanThreadsWelcome(),
                 [&](const std::uint8_t* bytes, std::size_t size) { out.Append(bytes, size); });
    constexpr std::uint8_t kEnd[] = {0xFF, 0xD9};
    out.Append(kEnd, 2);
}

} // namespace

bool HuffmanThreadsWelcome()
{
    static const bool welcome = [] {
        rlimit limit{};
        return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY;
    }();
    return welcome;
}

std::vector<std::uint8_t> WithOptimalHuffmanTables(std::span<const std::uint8_t> jpeg, std::size_t symbols_held)
{
    SpillingBytes out;
    return AppendWithOptimalHuffmanTables(jpeg.data(), jpeg.size(), out, symbols_held) ? out.Copy() : std::vector<std::uint8_t>();
}

bool AppendWithOptimalHuffmanTables(const std::uint8_t* jpeg, std::size_t size, SpillingBytes& out, std::size_t symbols_held)
{
    Header header;
    Symbols read(symbols_held);
    if (parse_header({jpeg, size}, &header) != Parsed::kDone || !read_scan(jpeg, size, header, read) ||
        !ends_after_scan(jpeg, size, read))
        return false;
    recode(jpeg, header, read, out);
    return true;
}

struct OptimalHuffmanCoding::Reading {
    Header header;
    Symbols symbols{kSymbolsHeld};
    bool read = false;
    bool out_of_memory = false;
    std::size_t given_back = 0; // the file's pages before this were given back
};

OptimalHuffmanCoding::OptimalHuffmanCoding(const std::uint8_t* bytes, bool give_back)
    : m_bytes(bytes), m_give_back(give_back), m_reading(std::make_unique<Reading>())
{
    if (!m_reader.Start([this] { read(); }))
        m_written.Stop(); // no thread to be had: the whole file is read at the end, at once
}

OptimalHuffmanCoding::~OptimalHuffmanCoding() { Abandon(); }

void OptimalHuffmanCoding::Written(std::size_t size) { m_written.Publish(static_cast<std::int64_t>(size)); }

void OptimalHuffmanCoding::Abandon() noexcept
{
    m_written.Stop();
    m_reader.Join();
}

bool OptimalHuffmanCoding::GaveBackPages() const noexcept { return m_reading->given_back > 0; }

void OptimalHuffmanCoding::read()
{
    Reading& reading = *m_reading;
    try {
        auto more = [&](std::size_t have) {
            // What was read 64 KiB and more ago is not needed again: the symbols hold it.
            constexpr std::size_t kKept = 1 << 16;
            if (const std::size_t before = reading.given_back;
                m_give_back && have > reading.header.data + kKept && have - kKept > before + kKept) {
                release_pages(m_bytes + std::max(before, reading.header.data), m_bytes + have - kKept);
                reading.given_back = have - kKept;
            }
            return static_cast<std::size_t>(m_written.WaitFor(static_cast<std::int64_t>(have) + 1));
        };
        // The header as soon as it is whole, then the coded data as it comes.
        for (std::size_t have = 0;;) {
            const std::size_t now = static_cast<std::size_t>(m_written.WaitFor(static_cast<std::int64_t>(have) + 1));
            if (m_written.Stopped() || now <= have)
                return;
            have = now;
            const Parsed parsed = parse_header({m_bytes, have}, &reading.header);
            if (parsed == Parsed::kInvalid)
                return;
            if (parsed == Parsed::kDone)
                break;
        }
        const auto have = static_cast<std::size_t>(m_written.WaitFor(0));
        reading.read = read_scan(m_bytes, have, reading.header, reading.symbols, more, [this] { return m_written.Stopped(); }) &&
                       !m_written.Stopped();
    } catch (const std::bad_alloc&) {
        reading.read = false;
        reading.out_of_memory = true;
    }
}

bool OptimalHuffmanCoding::Finish(std::uint8_t* jpeg, std::size_t size, SpillingBytes& out)
{
    m_written.Publish(static_cast<std::int64_t>(size));
    m_written.End();
    m_reader.Join();
    Reading& reading = *m_reading;
    if (reading.read && ends_after_scan(jpeg, size, reading.symbols)) {
        if (m_give_back) {
            release_pages(jpeg + std::max(reading.given_back, reading.header.data), jpeg + size);
            reading.given_back = size;
        }
        recode(jpeg, reading.header, reading.symbols, out);
        return true;
    }
    // The file as it was is gone: only the reading had it.
    if (reading.given_back > 0) {
        if (reading.out_of_memory)
            throw std::bad_alloc();
        throw std::system_error(EIO, std::generic_category());
    }
    // Abandoned (the file moved) or cut short: the whole file at once.
    return AppendWithOptimalHuffmanTables(jpeg, size, out);
}

} // namespace engine
