// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegScan.h"

#include "engine/core/OrderedWork.h"
#include "engine/core/Resources.h"

#include <cstring>
#include <system_error>

namespace engine::jpegscan {
namespace {

// A run's units coded anew, as bits without stuffing: whole 32-bit words, and the bits after the
// last.
struct CodedBits {
    std::unique_ptr<std::uint32_t[]> words; // (not cleared first)
    std::size_t capacity = 0, count = 0;
    std::uint32_t tail = 0;
    int tail_bits = 0;
};

// Each symbol's code as it is written: the code shifted up past the extra bits that follow it,
// how many bits the two take, and how many of them are extra (the symbol's low four bits for
// the AC codes, the symbol itself for the DC ones).
struct SymbolCode {
    std::uint32_t code_before_extra;
    std::uint8_t bits, extra;
};
using SymbolCodes = std::array<SymbolCode, 256>;

SymbolCodes symbol_codes(const WriteTable& table, bool dc)
{
    SymbolCodes out{};
    for (std::size_t symbol = 0; symbol < 256; ++symbol) {
        if (!dc && symbol == kBlockEndsFull)
            continue; // no bits
        const int extra = dc ? (symbol < 16 ? static_cast<int>(symbol) : 0) : static_cast<int>(symbol & 15);
        out[symbol] = {std::uint32_t{table.code[symbol]} << extra, static_cast<std::uint8_t>(table.length[symbol] + extra),
                       static_cast<std::uint8_t>(extra)};
    }
    return out;
}

void code_units(const SymbolRun& run, const Layout& layout, const std::array<SymbolCodes, 8>& codes, CodedBits& coded)
{
    // No code with the bits after it is longer than 27 bits: a word at most for each symbol.
    if (const std::size_t most = run.symbols.size() + 1; coded.capacity < most) {
        coded.words.reset(new std::uint32_t[most]);
        coded.capacity = most;
    }
    // The tables of each block of a unit, in order.
    std::vector<std::pair<const SymbolCodes*, const SymbolCodes*>> blocks;
    for (const auto& part : layout.parts)
        for (int block = 0; block < part.blocks; ++block)
            blocks.emplace_back(&codes[static_cast<std::size_t>(part.dc)], &codes[static_cast<std::size_t>(part.ac)]);
    const std::uint8_t* symbol = run.symbols.data();
    const std::uint8_t* const end = symbol + run.symbols.size();
    const std::uint64_t* extra = run.extra.data();
    // The packed extra bits, found by their position: the eight bytes from the one it is in;
    // no branch on n or on where in a byte they are.
    const auto* extra_bytes = reinterpret_cast<const std::uint8_t*>(extra);
    std::uint64_t position = 0;
    auto extra_bits = [&](int n) -> std::uint64_t {
        std::uint64_t bits;
        std::memcpy(&bits, extra_bytes + (position >> 3), 8);
        bits = __builtin_bswap64(bits) << (position & 7);
        position += static_cast<std::uint64_t>(n);
        return (bits >> 1) >> (63 - n);
    };
    std::uint32_t* to = coded.words.get();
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
    auto code = [&](const SymbolCodes& table, int value) {
        const SymbolCode& c = table[static_cast<std::size_t>(value)];
        put(c.code_before_extra | extra_bits(c.extra), c.bits);
    };
    // Block after block of the run's whole units.
    for (std::size_t b = 0; symbol < end;) {
        const SymbolCodes& dc = *blocks[b].first;
        const SymbolCodes& ac = *blocks[b].second;
        b = b + 1 == blocks.size() ? 0 : b + 1;
        code(dc, *symbol++);
        // Up to its end of block, or the mark of a full block, whose code takes no bits.
        static_assert((kBlockEndsFull & 0xEF) == 0 && (0xF0 & 0xEF) != 0);
        for (int rs = 1; (rs & 0xEF) != 0;) {
            rs = *symbol++;
            code(ac, rs);
        }
    }
    coded.count = static_cast<std::size_t>(to - coded.words.get());
    coded.tail = static_cast<std::uint32_t>(out_bits & ((std::uint64_t{1} << out_count) - 1));
    coded.tail_bits = out_count;
}

} // namespace

WriteTable make_write_table(const std::uint8_t (&bits)[17], const std::vector<std::uint8_t>& symbols)
{
    WriteTable out;
    std::uint32_t code = 0;
    std::size_t index = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < bits[length]; ++i, ++index, ++code) {
            out.code[symbols[index]] = static_cast<std::uint16_t>(code);
            out.length[symbols[index]] = static_cast<std::uint8_t>(length);
        }
        code <<= 1;
    }
    return out;
}

namespace {

// The coded runs joined, in order, with the stuffing (each 0xFF followed by a zero byte).
class Joining {
public:
    // The most bytes a run adds: each byte stuffed, and a restart marker.
    static std::size_t MostBytes(const CodedBits& coded) { return 2 * (4 * coded.count + 8) + 2; }

    std::uint8_t* Add(const CodedBits& coded, std::uint8_t* to)
    {
        m_to = to;
        // Each word lands as many bits along as are in hand: their number stays the same.
        for (std::size_t i = 0; i < coded.count; ++i) {
            m_bits = (m_bits << 32) | coded.words[i];
            word32(static_cast<std::uint32_t>(m_bits >> m_count));
        }
        put(coded.tail, coded.tail_bits);
        return m_to;
    }

    // The last byte, filled with one bits.
    std::uint8_t* Finish(std::uint8_t* to)
    {
        m_to = to;
        const int pad = (8 - m_count % 8) % 8;
        m_bits = (m_bits << pad) | ((1u << pad) - 1);
        m_count += pad;
        for (; m_count >= 8; m_count -= 8)
            byte(static_cast<std::uint8_t>(m_bits >> (m_count - 8)));
        return m_to;
    }

    // The end of a restart interval: the last byte filled, and the next of the eight restart
    // markers in turn.
    std::uint8_t* Restart(std::uint8_t* to)
    {
        to = Finish(to);
        *to++ = 0xFF;
        *to++ = static_cast<std::uint8_t>(0xD0 + m_restarts++ % 8);
        m_bits = 0;
        return to;
    }

private:
    void byte(std::uint8_t b)
    {
        *m_to++ = b;
        if (b == 0xFF)
            *m_to++ = 0;
    }

    void put(std::uint64_t value, int n)
    {
        m_bits = (m_bits << n) | value;
        m_count += n;
        if (m_count < 32)
            return;
        m_count -= 32;
        word32(static_cast<std::uint32_t>(m_bits >> m_count));
    }

    void word32(std::uint32_t word)
    {
        const std::uint32_t inverse = ~word;
        if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
            const std::uint32_t big_endian = __builtin_bswap32(word);
            std::memcpy(m_to, &big_endian, 4);
            m_to += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8)
            byte(static_cast<std::uint8_t>(word >> shift));
    }

    std::uint64_t m_bits = 0;
    int m_count = 0;
    unsigned m_restarts = 0;
    std::uint8_t* m_to = nullptr;
};

} // namespace

void code_symbols(Symbols& in, const Layout& layout, const std::array<WriteTable, 8>& codes, bool helpers_welcome,
                  const std::function<void(const std::uint8_t* bytes, std::size_t size)>& hand_on)
{
    const std::size_t runs = in.runs.size();
    const unsigned cores = std::min(UsableCores(), 8u);
    const std::size_t workers = !helpers_welcome || in.TotalBytes() < (1u << 20) ? 1 : std::min<std::size_t>(cores, runs);
    // A slot of each worker's: a run read back from the scratch file, and a run coded.
    struct Slot {
        SymbolRun loaded;
        CodedBits coded;
    };
    std::vector<Slot> slots(OrderedWork::Slots(workers));
    std::array<SymbolCodes, 8> symbol_codes_of;
    for (std::size_t t = 0; t < 8; ++t)
        symbol_codes_of[t] = symbol_codes(codes[t], t < 4);
    Joining joining;
    GrowingBytes joined; // (not cleared first)
    OrderedWork::Run(
        runs, workers,
        [&](std::size_t, std::size_t s, std::uint64_t r) {
            const SymbolRun* run = nullptr;
            if (const int error = in.Load(static_cast<std::size_t>(r), slots[s].loaded, run))
                throw std::system_error(error, std::generic_category());
            code_units(*run, layout, symbol_codes_of, slots[s].coded);
            // Its symbols are not needed again.
            in.runs[static_cast<std::size_t>(r)].symbols = GrowingBytes();
            in.runs[static_cast<std::size_t>(r)].extra = GrowingArray<std::uint64_t>();
        },
        [&](std::size_t s, std::uint64_t r) {
            const CodedBits& coded = slots[s].coded;
            if (const std::size_t most = Joining::MostBytes(coded) + 4; joined.size() < most)
                joined.resize(most);
            std::uint8_t* end = joining.Add(coded, joined.data());
            if (r + 1 == runs)
                end = joining.Finish(end);
            else if (in.runs[static_cast<std::size_t>(r)].restart_after)
                end = joining.Restart(end);
            hand_on(joined.data(), static_cast<std::size_t>(end - joined.data()));
        });
}

} // namespace engine::jpegscan
