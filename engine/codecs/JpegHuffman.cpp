// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegHuffman.h"

#include "engine/codecs/JpegScan.h"

#include <algorithm>
#include <array>
#include <functional>
#include <sys/resource.h>

namespace engine {

using namespace jpegscan;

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

bool HuffmanThreadsWelcome()
{
    static const bool welcome = [] {
        rlimit limit{};
        return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY;
    }();
    return welcome;
}

bool AppendWithOptimalHuffmanTables(const JpegHead& head, std::uint32_t interval, Symbols& symbols, const Layout& layout,
                                    SpillingBytes& out, const std::function<bool()>& stopped)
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
    AppendJpegHead(head, tables, interval, out);
    // (Stopped between runs: the exception ends the coding of the others.)
    struct Stopped {};
    try {
        code_symbols(symbols, layout, codes, HuffmanThreadsWelcome(), [&](const std::uint8_t* bytes, std::size_t size) {
            if (stopped())
                throw Stopped();
            out.Append(bytes, size);
        });
    } catch (const Stopped&) {
        return false;
    }
    constexpr std::uint8_t kEnd[] = {0xFF, 0xD9};
    out.Append(kEnd, 2);
    return true;
}

} // namespace engine
