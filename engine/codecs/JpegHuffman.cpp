// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegHuffman.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <functional>
#include <optional>
#include <sched.h>
#include <system_error>
#include <thread>

namespace fw {
namespace {

// A Huffman table of the file, ready for reading symbols: codes up to 9 bits long are found in
// one look-up, longer ones by their length (the standard's DECODE procedure).
struct ReadTable {
    bool defined = false;
    std::array<std::uint16_t, 512> quick{}; // (length << 8) | symbol, 0 for a longer code
    std::array<std::int32_t, 18> largest{}; // the largest code of each length, -1 for none
    std::array<std::int32_t, 18> first_index{};
    std::array<std::int32_t, 18> first_code{};
    std::vector<std::uint8_t> symbols;
};

constexpr int kQuickBits = 9;

bool make_read_table(const std::uint8_t* bits, const std::uint8_t* symbols, std::size_t count, ReadTable& table)
{
    table = ReadTable{};
    table.symbols.assign(symbols, symbols + count);
    std::int32_t code = 0;
    std::size_t index = 0;
    for (int length = 1; length <= 16; ++length) {
        table.first_index[length] = static_cast<std::int32_t>(index);
        table.first_code[length] = code;
        for (int i = 0; i < bits[length]; ++i, ++index, ++code) {
            if (index >= count || code >= (1 << length))
                return false;
            if (length <= kQuickBits) {
                const int spread = 1 << (kQuickBits - length);
                for (int low = 0; low < spread; ++low)
                    table.quick[static_cast<std::size_t>((code << (kQuickBits - length)) | low)] =
                        static_cast<std::uint16_t>(length << 8 | table.symbols[index]);
            }
        }
        table.largest[length] = bits[length] ? code - 1 : -1;
        code <<= 1;
    }
    table.largest[17] = INT32_MAX;
    table.defined = true;
    return index == count;
}

// The new codes of a table's symbols.
struct WriteTable {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
};

WriteTable make_write_table(const HuffmanTable& table)
{
    WriteTable out;
    std::uint32_t code = 0;
    std::size_t index = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < table.bits[length]; ++i, ++index, ++code) {
            out.code[table.symbols[index]] = static_cast<std::uint16_t>(code);
            out.length[table.symbols[index]] = static_cast<std::uint8_t>(length);
        }
        code <<= 1;
    }
    return out;
}

struct FrameComponent {
    std::uint8_t id = 0, h = 1, v = 1;
};
struct ScanComponent {
    int frame_index = 0;
    int dc = 0, ac = 0;
};

struct Scan {
    std::uint32_t width = 0, height = 0;
    std::vector<FrameComponent> frame;
    std::vector<ScanComponent> components;
    std::size_t data = 0; // where its coded data begins
};

// Which tables a scan's blocks use, unit by unit (an MCU, or one block of a scan of one
// component).
struct Layout {
    struct Part {
        int dc, ac, blocks;
    };
    std::uint64_t units = 0;
    std::vector<Part> parts;
};

std::optional<Layout> layout_of(const Scan& scan, const std::array<ReadTable, 8>& tables)
{
    int h_max = 1, v_max = 1;
    for (const auto& c : scan.frame) {
        h_max = std::max<int>(h_max, c.h);
        v_max = std::max<int>(v_max, c.v);
    }
    Layout layout;
    if (scan.components.size() == 1) {
        // One component on its own: its blocks one by one, in rows.
        const auto& c = scan.frame[static_cast<std::size_t>(scan.components[0].frame_index)];
        const std::uint64_t w = (std::uint64_t{scan.width} * c.h + static_cast<std::uint64_t>(h_max) - 1) / static_cast<std::uint64_t>(h_max);
        const std::uint64_t h = (std::uint64_t{scan.height} * c.v + static_cast<std::uint64_t>(v_max) - 1) / static_cast<std::uint64_t>(v_max);
        layout.units = ((w + 7) / 8) * ((h + 7) / 8);
        layout.parts.push_back({scan.components[0].dc, 4 + scan.components[0].ac, 1});
    } else {
        const auto mcu_w = static_cast<std::uint64_t>(8 * h_max), mcu_h = static_cast<std::uint64_t>(8 * v_max);
        layout.units = ((scan.width + mcu_w - 1) / mcu_w) * ((scan.height + mcu_h - 1) / mcu_h);
        for (const auto& s : scan.components) {
            const auto& c = scan.frame[static_cast<std::size_t>(s.frame_index)];
            layout.parts.push_back({s.dc, 4 + s.ac, c.h * c.v});
        }
    }
    for (const auto& part : layout.parts)
        if (!tables[static_cast<std::size_t>(part.dc)].defined || !tables[static_cast<std::size_t>(part.ac)].defined)
            return std::nullopt;
    return layout;
}

// The scan's symbols in order, one byte each, with the bits that follow each symbol packed apart:
// the picture's coefficients kept compactly (about twice the coded data), so that coding them
// anew needs no second reading of the codes. And how often each table's symbols come.
// Bytes that grow without being cleared or copied first (realloc moves a large block's pages).
class GrowingBytes {
public:
    std::uint8_t* data() const { return m_bytes.get(); }
    std::size_t size() const { return m_size; }
    // Throws std::bad_alloc.
    void resize(std::size_t size)
    {
        auto* grown = static_cast<std::uint8_t*>(std::realloc(m_bytes.get(), std::max<std::size_t>(size, 1)));
        if (!grown)
            throw std::bad_alloc();
        (void)m_bytes.release();
        m_bytes.reset(grown);
        m_size = size;
    }

private:
    std::unique_ptr<std::uint8_t, decltype(&std::free)> m_bytes{nullptr, &std::free};
    std::size_t m_size = 0;
};

struct Symbols {
    GrowingBytes symbols;
    std::vector<std::uint64_t> extra;
    std::array<std::array<std::uint64_t, 256>, 8> counts{};
    std::size_t data_end = 0; // where the marker after the data starts
    // Where each of kParts even runs of units begins (its first symbol, its first extra bit), so
    // that the runs can be coded anew side by side.
    static constexpr std::uint64_t kParts = 16;
    struct Start {
        std::uint64_t unit = 0, symbol = 0, extra_bit = 0;
    };
    std::vector<Start> starts;
};

// Reads every block of the scan's coded data (the 0xFF 0x00 stuffing taken out) into `out`.
// False when the data does not follow the tables or the frame, or is cut short. The bit buffers
// are local variables, so that they stay in registers.
//
// The bytes may still be being written: `more`, when given, waits until there are more than the
// number it is given and returns how many there are (no more than before once the writing ends).
bool read_symbols(const std::uint8_t* bytes, std::size_t available, std::size_t from, const Layout& layout,
                  const std::array<ReadTable, 8>& tables, Symbols& out, const std::function<std::size_t(std::size_t)>& more,
                  const std::function<bool()>& abandoned)
{
    const std::uint8_t* in = bytes + from;
    const std::uint8_t* in_end = bytes + available;
    // True when bytes beyond `in_end` have come.
    auto more_came = [&] {
        if (!more)
            return false;
        const std::size_t now = more(static_cast<std::size_t>(in_end - bytes));
        const bool came = bytes + now > in_end;
        in_end = bytes + now;
        return came;
    };
    const std::uint8_t* marker = nullptr;
    std::uint64_t bits = 0;
    int count = 0, padding = 0;
    // At the marker that ends the data, zero bits follow, counted as padding.
    auto need32 = [&] {
        if (count >= 32)
            return;
        // Most often eight bytes without 0xFF among them are there: as many as fit at once.
        if (in_end - in >= 8) {
            std::uint64_t word;
            std::memcpy(&word, in, 8);
            word = __builtin_bswap64(word);
            const std::uint64_t inverse = ~word;
            if (((inverse - 0x0101010101010101u) & ~inverse & 0x8080808080808080u) == 0) {
                const int n = (63 - count) >> 3;
                bits |= (word >> (64 - 8 * n)) << (64 - 8 * n - count);
                count += 8 * n;
                in += n;
                return;
            }
        }
        while (count <= 56) {
            std::uint64_t byte = 0;
            if (marker) {
                padding += 8;
            } else if (in >= in_end && !more_came()) {
                marker = in_end;
                padding += 8;
            } else if (*in != 0xFF) {
                byte = *in++;
            } else if ((in + 1 < in_end || more_came()) && in[1] == 0) {
                byte = 0xFF;
                in += 2;
            } else {
                marker = in;
                padding += 8;
            }
            bits |= byte << (56 - count);
            count += 8;
        }
    };
    auto symbol = [&](const ReadTable& table) -> int {
        need32();
        const std::uint16_t quick = table.quick[static_cast<std::size_t>(bits >> (64 - kQuickBits))];
        if (quick) {
            bits <<= quick >> 8;
            count -= quick >> 8;
            return quick & 0xFF;
        }
        const auto code = static_cast<std::int32_t>(bits >> 48);
        for (int length = kQuickBits + 1; length <= 16; ++length) {
            const std::int32_t prefix = code >> (16 - length);
            if (prefix <= table.largest[static_cast<std::size_t>(length)]) {
                bits <<= length;
                count -= length;
                return table.symbols[static_cast<std::size_t>(table.first_index[static_cast<std::size_t>(length)] + prefix -
                                                              table.first_code[static_cast<std::size_t>(length)])];
            }
        }
        return -1;
    };
    // The symbol kept, and the n bits after it (never more than the 16 that reading the symbol
    // left in hand) moved to the packed extra bits. Without branches on n, which varies at random:
    // for n = 0 the shifts move nothing.
    std::uint8_t* kept = out.symbols.data();
    std::uint64_t extra = 0;
    int extra_count = 0;
    auto keep = [&](int table, int value, int n) {
        *kept++ = static_cast<std::uint8_t>(value);
        ++out.counts[static_cast<std::size_t>(table)][static_cast<std::size_t>(value)];
        const std::uint64_t v = (bits >> 1) >> (63 - n);
        bits <<= n;
        count -= n;
        if (extra_count + n < 64) {
            extra = (extra << n) | v;
            extra_count += n;
        } else {
            const int first = 64 - extra_count;
            out.extra.push_back((extra << first) | (v >> (n - first)));
            extra = v & ((std::uint64_t{1} << (n - first)) - 1);
            extra_count = n - first;
        }
    };
    std::size_t blocks_per_unit = 0;
    for (const auto& part : layout.parts)
        blocks_per_unit += static_cast<std::size_t>(part.blocks);
    const std::size_t most_per_unit = blocks_per_unit * 64;

    for (std::uint64_t unit = 0; unit < layout.units; ++unit) {
        // A file given up is not read to its end (a slow reader may be far behind the writer).
        if (abandoned && unit % 256 == 0 && abandoned())
            return false;
        if (out.starts.empty() || unit * Symbols::kParts / layout.units >= out.starts.size())
            out.starts.push_back({unit, static_cast<std::uint64_t>(kept - out.symbols.data()),
                                  64 * static_cast<std::uint64_t>(out.extra.size()) + static_cast<std::uint64_t>(extra_count)});
        if (out.symbols.data() + out.symbols.size() - kept < static_cast<std::ptrdiff_t>(most_per_unit)) {
            const auto at = static_cast<std::size_t>(kept - out.symbols.data());
            out.symbols.resize(out.symbols.size() * 2 + most_per_unit);
            kept = out.symbols.data() + at;
        }
        for (const auto& part : layout.parts) {
            const ReadTable& dc = tables[static_cast<std::size_t>(part.dc)];
            const ReadTable& ac = tables[static_cast<std::size_t>(part.ac)];
            for (int block = 0; block < part.blocks; ++block) {
                const int category = symbol(dc);
                if (category < 0 || category > 11)
                    return false;
                keep(part.dc, category, category);
                for (int k = 1; k < 64;) {
                    const int rs = symbol(ac);
                    if (rs < 0)
                        return false;
                    const int run = rs >> 4, size = rs & 15;
                    if (size == 0) {
                        keep(part.ac, rs, 0);
                        if (run != 15)
                            break; // the rest of the block is zero
                        k += 16;
                        continue;
                    }
                    k += run;
                    if (k > 63 || size > 10)
                        return false;
                    keep(part.ac, rs, size);
                    ++k;
                }
                if (count < padding)
                    return false; // more bits read than the data holds
            }
        }
    }
    out.symbols.resize(static_cast<std::size_t>(kept - out.symbols.data()));
    if (extra_count)
        out.extra.push_back(extra << (64 - extra_count));
    out.extra.insert(out.extra.end(), {0, 0});
    // Where the data ends: the bytes still unread are the last byte's padding at most.
    while (!marker) {
        count = 0;
        bits = 0;
        need32();
    }
    out.data_end = static_cast<std::size_t>(marker - bytes);
    return true;
}

// The units from `start` up to `end` coded anew, as bits without stuffing: whole 32-bit words,
// and the bits after the last.
struct CodedBits {
    std::vector<std::uint32_t> words;
    std::uint32_t tail = 0;
    int tail_bits = 0;
};

void code_units(const Symbols& in, const Layout& layout, const std::array<WriteTable, 8>& codes, const Symbols::Start& start,
                std::uint64_t end, CodedBits& coded)
{
    const std::uint8_t* symbol = in.symbols.data() + start.symbol;
    const std::uint64_t* extra = in.extra.data();
    // The packed extra bits, found by their position (the words end with two zero words, so
    // that the next word is always there); no branch on n or on where in a word they are.
    std::uint64_t position = start.extra_bit;
    auto extra_bits = [&](int n) -> std::uint64_t {
        const std::uint64_t* word = extra + (position >> 6);
        const int offset = static_cast<int>(position & 63);
        const std::uint64_t bits = (word[0] << offset) | ((word[1] >> 1) >> (63 - offset));
        position += static_cast<std::uint64_t>(n);
        return (bits >> 1) >> (63 - n);
    };
    std::size_t room = 0;
    std::uint32_t* to = nullptr;
    std::uint32_t* to_end = nullptr;
    std::size_t blocks_per_unit = 0;
    for (const auto& part : layout.parts)
        blocks_per_unit += static_cast<std::size_t>(part.blocks);
    const std::size_t unit_room = blocks_per_unit * 64; // words: at most one for each symbol
    auto make_room = [&] {
        const std::size_t at = static_cast<std::size_t>(to - coded.words.data());
        room = std::max<std::size_t>(coded.words.size() * 2, at + unit_room + 4096);
        coded.words.resize(room);
        to = coded.words.data() + at;
        to_end = coded.words.data() + room;
    };
    to = coded.words.data();
    make_room();
    std::uint64_t out_bits = 0;
    int out_count = 0;
    auto put = [&](std::uint64_t value, int n) {
        out_bits = (out_bits << n) | value;
        out_count += n;
        if (out_count >= 32) {
            out_count -= 32;
            *to++ = static_cast<std::uint32_t>(out_bits >> out_count);
        }
    };
    auto code = [&](const WriteTable& table, int value, int n) {
        const auto v = static_cast<std::size_t>(value);
        put((std::uint64_t{table.code[v]} << n) | extra_bits(n), table.length[v] + n);
    };
    for (std::uint64_t unit = start.unit; unit < end; ++unit) {
        if (static_cast<std::size_t>(to_end - to) < unit_room)
            make_room();
        for (const auto& part : layout.parts) {
            const WriteTable& dc = codes[static_cast<std::size_t>(part.dc)];
            const WriteTable& ac = codes[static_cast<std::size_t>(part.ac)];
            for (int block = 0; block < part.blocks; ++block) {
                const int category = *symbol++;
                code(dc, category, category);
                for (int k = 1; k < 64;) {
                    const int rs = *symbol++;
                    const int run = rs >> 4, size = rs & 15;
                    code(ac, rs, size);
                    if (size == 0) {
                        if (run != 15)
                            break;
                        k += 16;
                        continue;
                    }
                    k += run + 1;
                }
            }
        }
    }
    coded.words.resize(static_cast<std::size_t>(to - coded.words.data()));
    coded.tail = static_cast<std::uint32_t>(out_bits & ((std::uint64_t{1} << out_count) - 1));
    coded.tail_bits = out_count;
}

// Codes the symbols anew: the runs of units side by side, one on each core there is (up to
// eight).
std::vector<CodedBits> code_symbols(const Symbols& in, const Layout& layout, const std::array<WriteTable, 8>& codes)
{
    const std::size_t parts = in.starts.size();
    std::vector<CodedBits> coded(parts);
    // The cores this process may run on (a batch system or taskset may give it fewer than there are).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    const unsigned cores = std::clamp(static_cast<unsigned>(usable), 1u, 8u);
    const std::size_t threads = in.symbols.size() < (1u << 20) ? 1 : std::min<std::size_t>(cores, parts);
    // Each thread takes the next run not yet taken, so that the runs are all coded however many
    // helpers could be started (under a limit on the address space, thread stacks may not be had).
    std::atomic<std::size_t> next{0};
    auto code_runs = [&] {
        for (std::size_t p = next++; p < parts; p = next++)
            code_units(in, layout, codes, in.starts[p], p + 1 < parts ? in.starts[p + 1].unit : layout.units, coded[p]);
    };
    std::vector<std::jthread> helpers;
    try {
        for (std::size_t t = 1; t < threads; ++t)
            helpers.emplace_back(code_runs);
    } catch (const std::system_error&) {
        // fewer helpers
    }
    code_runs();
    return coded;
}

// The most bytes the coded runs can take once joined: each byte stuffed, and the last one.
std::size_t most_bytes(const std::vector<CodedBits>& coded)
{
    std::size_t bytes = 1;
    for (const auto& c : coded)
        bytes += 4 * c.words.size() + 4;
    return 2 * bytes;
}

// Joins the coded runs at `to`, with the stuffing (each 0xFF followed by a zero byte) and the last
// byte filled with one bits; returns where they end.
std::uint8_t* join_coded(const std::vector<CodedBits>& coded, std::uint8_t* to)
{
    std::uint64_t out_bits = 0;
    int out_count = 0;
    auto put = [&](std::uint64_t value, int n) {
        out_bits = (out_bits << n) | value;
        out_count += n;
        if (out_count < 32)
            return;
        out_count -= 32;
        const auto word = static_cast<std::uint32_t>(out_bits >> out_count);
        const std::uint32_t inverse = ~word;
        if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
            const std::uint32_t big_endian = __builtin_bswap32(word);
            std::memcpy(to, &big_endian, 4);
            to += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) {
            const auto byte = static_cast<std::uint8_t>(word >> shift);
            *to++ = byte;
            if (byte == 0xFF)
                *to++ = 0;
        }
    };
    for (const auto& c : coded) {
        for (const std::uint32_t word : c.words) {
            put(word >> 16, 16);
            put(word & 0xFFFF, 16);
        }
        put(c.tail, c.tail_bits);
    }
    const int pad = (8 - out_count % 8) % 8;
    out_bits = (out_bits << pad) | ((1u << pad) - 1);
    out_count += pad;
    for (; out_count >= 8; out_count -= 8) {
        const auto byte = static_cast<std::uint8_t>(out_bits >> (out_count - 8));
        *to++ = byte;
        if (byte == 0xFF)
            *to++ = 0;
    }
    return to;
}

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
    // About two symbols a byte of coded data (the file may be still being written: then it grows).
    read.symbols.resize(std::max<std::size_t>(size * 2, 4 << 20));
    read.extra.reserve(read.symbols.size() / 16);
    return read_symbols(bytes, size, header.data, *layout, header.tables, read, more, abandoned);
}

// The file anew at `to`, which has room for `room` bytes and may be where the file itself is
// (every part of it is then written no further on than where it was read from): the segments
// kept, the new tables, the scan's header and its symbols coded with the new tables. Its size,
// or 0, with nothing written, when the file is not of the kind or the new one would not fit.
std::size_t recode(const std::uint8_t* jpeg, std::size_t size, const Header& header, const Symbols& read, std::uint8_t* to,
                   std::size_t room)
{
    // The one scan is followed by the end of the file.
    if (read.data_end + 2 != size || jpeg[read.data_end] != 0xFF || jpeg[read.data_end + 1] != 0xD9)
        return 0;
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
        codes[t] = make_write_table(optimal);
        const std::size_t length = 2 + 17 + optimal.symbols.size();
        tables.insert(tables.end(), {0xFF, 0xC4, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                                     static_cast<std::uint8_t>((t / 4) << 4 | (t % 4))});
        tables.insert(tables.end(), optimal.bits + 1, optimal.bits + 17);
        tables.insert(tables.end(), optimal.symbols.begin(), optimal.symbols.end());
    }
    const std::vector<CodedBits> coded = code_symbols(read, *layout_of(scan, header.tables), codes);
    std::size_t kept_bytes = 2;
    for (const auto& [from, end] : header.kept)
        kept_bytes += end - from;
    const std::size_t head = kept_bytes + tables.size() + (header.data - header.scan_header);
    // Over the file itself, the new tables must not be longer than the old ones (the standard's,
    // which hold every symbol there is, never are shorter), and the most the new file can take
    // must fit; else it is made apart first, and copied if it fits after all.
    const std::size_t most = head + most_bytes(coded) + 2;
    std::vector<std::uint8_t> apart;
    if (most > room || (to == jpeg && head > header.data))
        apart.resize(most);
    std::uint8_t* out = apart.empty() ? to : apart.data();
    auto copy = [&](const std::uint8_t* from, std::size_t bytes) {
        std::memmove(out, from, bytes);
        out += bytes;
    };
    copy(jpeg, 2);
    for (const auto& [from, end] : header.kept)
        copy(jpeg + from, end - from);
    copy(tables.data(), tables.size());
    copy(jpeg + header.scan_header, header.data - header.scan_header);
    out = join_coded(coded, out);
    *out++ = 0xFF;
    *out++ = 0xD9;
    if (apart.empty())
        return static_cast<std::size_t>(out - to);
    const auto made = static_cast<std::size_t>(out - apart.data());
    if (made > room)
        return 0;
    std::memcpy(to, apart.data(), made);
    return made;
}

} // namespace

std::vector<std::uint8_t> WithOptimalHuffmanTables(std::span<const std::uint8_t> jpeg)
{
    Header header;
    Symbols read;
    if (parse_header(jpeg, &header) != Parsed::kDone || !read_scan(jpeg.data(), jpeg.size(), header, read))
        return {};
    std::vector<std::uint8_t> out(2 * jpeg.size() + 4096);
    out.resize(recode(jpeg.data(), jpeg.size(), header, read, out.data(), out.size()));
    return out;
}

std::size_t WithOptimalHuffmanTablesInPlace(std::uint8_t* jpeg, std::size_t size, std::size_t capacity)
{
    Header header;
    Symbols read;
    if (parse_header({jpeg, size}, &header) != Parsed::kDone || !read_scan(jpeg, size, header, read))
        return 0;
    return recode(jpeg, size, header, read, jpeg, capacity);
}

struct OptimalHuffmanCoding::Reading {
    Header header;
    Symbols symbols;
    bool read = false;
};

OptimalHuffmanCoding::OptimalHuffmanCoding(const std::uint8_t* bytes)
    : m_bytes(bytes), m_reading(std::make_unique<Reading>()), m_reader([this] { read(); })
{
}

OptimalHuffmanCoding::~OptimalHuffmanCoding() { Abandon(); }

void OptimalHuffmanCoding::Written(std::size_t size) { m_written.Publish(static_cast<std::int64_t>(size)); }

void OptimalHuffmanCoding::Abandon() noexcept
{
    m_written.Stop();
    if (m_reader.joinable())
        m_reader.join();
}

void OptimalHuffmanCoding::read()
{
    try {
        auto more = [this](std::size_t have) {
            return static_cast<std::size_t>(m_written.WaitFor(static_cast<std::int64_t>(have) + 1));
        };
        // The header as soon as it is whole, then the coded data as it comes.
        for (std::size_t have = 0;;) {
            const std::size_t now = more(have);
            if (m_written.Stopped() || now <= have)
                return;
            have = now;
            const Parsed parsed = parse_header({m_bytes, have}, &m_reading->header);
            if (parsed == Parsed::kInvalid)
                return;
            if (parsed == Parsed::kDone)
                break;
        }
        const auto have = static_cast<std::size_t>(m_written.WaitFor(0));
        m_reading->read = read_scan(m_bytes, have, m_reading->header, m_reading->symbols, more,
                                    [this] { return m_written.Stopped(); }) &&
                          !m_written.Stopped();
    } catch (const std::bad_alloc&) {
        m_reading->read = false; // the file keeps the standard's tables
    }
}

std::size_t OptimalHuffmanCoding::Finish(std::uint8_t* jpeg, std::size_t size, std::size_t capacity)
{
    const bool abandoned = m_written.Stopped();
    m_written.Publish(static_cast<std::int64_t>(size));
    m_written.End();
    if (m_reader.joinable())
        m_reader.join();
    // Abandoned (the file moved) or cut short: the whole file at once.
    if (abandoned || !m_reading->read)
        return WithOptimalHuffmanTablesInPlace(jpeg, size, capacity);
    return recode(jpeg, size, m_reading->header, m_reading->symbols, jpeg, capacity);
}

} // namespace fw
