// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegHuffman.h"

#include "engine/codecs/JpegScan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/resource.h>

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

// The symbols coded with tables made for them, appended to `out` after the segments of `head`
// (the tables the scan uses now in place of the standard's): the file anew.
void recode(std::span<const std::uint8_t> head, const std::vector<std::pair<std::size_t, std::size_t>>& kept,
            std::size_t scan_header, std::size_t data, Symbols& symbols, const Layout& layout, SpillingBytes& out)
{
    // Each table the scan uses in a segment of its own, in the order libjpeg writes them: for each
    // component its DC table and then its AC table, each once.
    std::vector<std::size_t> order;
    for (const auto& part : layout.parts)
        for (const auto t : {static_cast<std::size_t>(part.dc), static_cast<std::size_t>(part.ac)})
            if (std::find(order.begin(), order.end(), t) == order.end())
                order.push_back(t);
    std::array<WriteTable, 8> codes;
    std::vector<std::uint8_t> tables;
    for (const std::size_t t : order) {
        std::uint64_t table_counts[256];
        std::copy(symbols.counts[t].begin(), symbols.counts[t].end(), table_counts);
        const HuffmanTable optimal = OptimalHuffmanTable(table_counts);
        codes[t] = make_write_table(optimal.bits, optimal.symbols);
        const std::size_t length = 2 + 17 + optimal.symbols.size();
        tables.insert(tables.end(), {0xFF, 0xC4, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                                     static_cast<std::uint8_t>((t / 4) << 4 | (t % 4))});
        tables.insert(tables.end(), optimal.bits + 1, optimal.bits + 17);
        tables.insert(tables.end(), optimal.symbols.begin(), optimal.symbols.end());
    }
    out.Append(head.data(), 2);
    for (const auto& [from, end] : kept)
        out.Append(head.data() + from, end - from);
    out.Append(tables.data(), tables.size());
    out.Append(head.data() + scan_header, data - scan_header);
    code_symbols(symbols, layout, codes, HuffmanThreadsWelcome(),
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

bool AppendWithOptimalHuffmanTables(std::span<const std::uint8_t> head, Symbols& symbols, const Layout& layout,
                                    SpillingBytes& out)
{
    // Its segments up to the scan's header, every one kept but the tables, and the end of the
    // file right after it.
    if (head.size() < 2 || head[0] != 0xFF || head[1] != 0xD8)
        return false;
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    for (std::size_t at = 2; at + 4 <= head.size();) {
        const std::uint8_t marker = head[at + 1];
        const std::size_t length = big_endian16(head, at + 2);
        const std::size_t end = at + 2 + length;
        if (head[at] != 0xFF || length < 2 || end > head.size())
            return false;
        if (marker == 0xDA) {
            if (end + 2 != head.size() || head[end] != 0xFF || head[end + 1] != 0xD9)
                return false;
            recode(head, kept, at, end, symbols, layout, out);
            return true;
        }
        if (marker != 0xC4)
            kept.emplace_back(at, end);
        at = end;
    }
    return false;
}

} // namespace engine
