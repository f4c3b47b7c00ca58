// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegScan.h"

#include <bit>
#include <emmintrin.h>

namespace engine::jpegscan {
namespace {

// Where each coefficient of a block in zigzag order stands in its natural order, and the other
// way round.
constexpr std::array<std::uint8_t, 64> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr std::array<std::uint8_t, 64> kZigzagOrder = [] {
    std::array<std::uint8_t, 64> zigzag{};
    for (std::uint8_t k = 0; k < 64; ++k)
        zigzag[kNaturalOrder[k]] = k;
    return zigzag;
}();

// For each row of a block and each set of its coefficients that are not zero, those coefficients
// as bits in their zigzag order.
constexpr auto kZigzagBitsOfRow = [] {
    std::array<std::array<std::uint64_t, 256>, 8> bits{};
    for (std::size_t row = 0; row < 8; ++row)
        for (std::size_t set = 0; set < 256; ++set)
            for (std::size_t column = 0; column < 8; ++column)
                if (set >> column & 1)
                    bits[row][set] |= std::uint64_t{1} << kZigzagOrder[8 * row + column];
    return bits;
}();

// Which of a block's AC coefficients are not zero, as bits in their zigzag order: found sixteen
// at a time in their natural order, then moved to their places a row at a time.
std::uint64_t nonzero_in_zigzag_order(const std::int16_t* coefficients)
{
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t zeros = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + i)), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + i + 8)), zero);
        zeros |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)))} << i;
    }
    const std::uint64_t natural = ~zeros & ~std::uint64_t{1};
    std::uint64_t zigzag = 0;
    for (std::size_t row = 0; row < 8; ++row)
        zigzag |= kZigzagBitsOfRow[row][(natural >> (8 * row)) & 0xFF];
    return zigzag;
}

// A coefficient's category (how many bits its magnitude takes, at most 11 for 8-bit samples) in
// its low four bits, and above them the bits that follow its symbol: the value itself, or one
// less when it is negative, in that many bits. Found by the value, from -2047 to 2047.
constexpr int kLargestValue = 2047;
constexpr auto kValueCodes = [] {
    std::array<std::uint16_t, 2 * kLargestValue + 2> codes{};
    for (int value = -kLargestValue; value <= kLargestValue; ++value) {
        const int size = std::bit_width(static_cast<unsigned>(value < 0 ? -value : value));
        const int bits = (value < 0 ? value - 1 : value) & ((1 << size) - 1);
        codes[static_cast<std::size_t>(value + kLargestValue)] = static_cast<std::uint16_t>(bits << 4 | size);
    }
    return codes;
}();
// (No coefficient of 8-bit samples lies outside the table; one that did would be coded wrongly,
// but read nothing outside it.)
std::uint16_t value_code(int value) { return kValueCodes[static_cast<std::size_t>(value + kLargestValue) & 4095]; }

// Runs of at most this many blocks, so that a run's symbols take a few megabytes at most.
constexpr std::uint64_t kRunBlocks = 65536;

} // namespace

void Symbols::Keep(SymbolRun&& run)
{
    if (held + run.Bytes() > hold_at_most) {
        run.at = set_aside.Size();
        run.symbol_count = run.symbols.size();
        run.extra_words = run.extra.size();
        set_aside.Append(run.symbols.data(), run.symbol_count);
        set_aside.Append(run.extra.data(), 8 * run.extra_words);
        run.symbols = GrowingBytes();
        run.extra = GrowingArray<std::uint64_t>();
        run.set_aside = true;
    } else {
        held += run.Bytes();
    }
    runs.push_back(std::move(run));
}

int Symbols::Load(std::size_t index, SymbolRun& buffer, const SymbolRun*& loaded) const
{
    const SymbolRun& run = runs[index];
    loaded = &run;
    if (!run.set_aside)
        return 0;
    buffer.symbols.resize(run.symbol_count);
    buffer.extra.resize(run.extra_words);
    loaded = &buffer;
    if (const int error = set_aside.Read(run.at, run.symbol_count, buffer.symbols.data()))
        return error;
    return set_aside.Read(run.at + run.symbol_count, 8 * run.extra_words, buffer.extra.data());
}

std::size_t Symbols::TotalBytes() const { return held + set_aside.Size(); }

SymbolKeeper::SymbolKeeper(Symbols& out, const Layout& layout) : m_out(out), m_layout(layout)
{
    std::size_t blocks_per_unit = 0;
    for (const auto& part : layout.parts)
        blocks_per_unit += static_cast<std::size_t>(part.blocks);
    m_most_per_unit = 65 * blocks_per_unit; // the DC symbol, 63 AC ones and the mark of a full block
    m_per_run = std::max<std::uint64_t>(1, kRunBlocks / blocks_per_unit);
    // Room for about as many symbols as the last run had (pages not written are never touched).
    m_last_symbols = static_cast<std::size_t>(std::min(m_per_run, layout.units)) * blocks_per_unit * 12;
    m_last_extra = m_last_symbols / 16;
}

void SymbolKeeper::begin_run()
{
    m_run = SymbolRun{};
    m_run_end = std::min(m_layout.units, m_unit + m_per_run);
    m_run.symbols.resize(m_last_symbols + m_last_symbols / 4 + m_most_per_unit);
    m_run.extra.resize(m_last_extra + m_last_extra / 4 + m_most_per_unit / 4);
    m_kept = m_words = 0;
    m_extra = 0;
    m_extra_count = 0;
}

void SymbolKeeper::end_run()
{
    m_run.symbols.resize(m_kept);
    if (m_extra_count)
        m_run.extra.data()[m_words++] = __builtin_bswap64(m_extra << (64 - m_extra_count));
    m_run.extra.resize(m_words + 2);
    m_run.extra.data()[m_words] = m_run.extra.data()[m_words + 1] = 0;
    m_last_symbols = m_run.symbols.size();
    m_last_extra = m_run.extra.size();
    m_out.Keep(std::move(m_run));
}

void SymbolKeeper::Unit(const std::int16_t* const* blocks)
{
    if (m_unit == m_run_end) {
        if (m_unit > 0)
            end_run();
        begin_run();
    }
    ++m_unit;
    // Room for the most a unit can have: 65 symbols a block, and fewer than 16 extra bits each.
    if (m_run.symbols.size() - m_kept < m_most_per_unit)
        m_run.symbols.resize(m_run.symbols.size() * 2 + m_most_per_unit);
    if (m_run.extra.size() - m_words < m_most_per_unit / 4)
        m_run.extra.resize(m_run.extra.size() * 2 + m_most_per_unit / 4);
    // The state in local variables, so that it stays in registers (the symbols' bytes may alias
    // anything an object holds).
    std::uint8_t* kept = m_run.symbols.data() + m_kept;
    std::uint64_t* words = m_run.extra.data() + m_words;
    std::uint64_t extra = m_extra;
    int extra_count = m_extra_count;
    // The symbol, counted, and the n bits after it, packed; for n = 0 the shifts move nothing.
    auto keep = [&](std::uint64_t* counts, int value, int n, std::uint64_t bits) {
        *kept++ = static_cast<std::uint8_t>(value);
        ++counts[value];
        if (extra_count + n < 64) {
            extra = (extra << n) | bits;
            extra_count += n;
        } else {
            const int first = 64 - extra_count;
            *words++ = __builtin_bswap64((extra << first) | (bits >> (n - first)));
            extra = bits & ((std::uint64_t{1} << (n - first)) - 1);
            extra_count = n - first;
        }
    };
    std::size_t b = 0;
    for (std::size_t p = 0; p < m_layout.parts.size(); ++p) {
        std::uint64_t* const dc_counts = m_out.counts[static_cast<std::size_t>(m_layout.parts[p].dc)].data();
        std::uint64_t* const ac_counts = m_out.counts[static_cast<std::size_t>(m_layout.parts[p].ac)].data();
        int last_dc = m_last_dc[p];
        for (int block = m_layout.parts[p].blocks; block > 0; --block) {
            const std::int16_t* coefficients = blocks[b++];
            const int difference = coefficients[0] - last_dc;
            last_dc = coefficients[0];
            const std::uint16_t dc = value_code(difference);
            keep(dc_counts, dc & 15, dc & 15, dc >> 4);
            // Each coefficient that is not zero after its run of zeros (sixteen zeros at a time a
            // symbol of their own), and the end of the block after the last unless it is the 63rd.
            int last = 0;
            for (std::uint64_t nonzero = nonzero_in_zigzag_order(coefficients); nonzero; nonzero &= nonzero - 1) {
                const int k = std::countr_zero(nonzero);
                int zeros = k - last - 1;
                for (; zeros > 15; zeros -= 16)
                    keep(ac_counts, 0xF0, 0, 0);
                const std::uint16_t ac = value_code(coefficients[kNaturalOrder[static_cast<std::size_t>(k)]]);
                keep(ac_counts, zeros << 4 | (ac & 15), ac & 15, ac >> 4);
                last = k;
            }
            if (last != 63)
                keep(ac_counts, 0x00, 0, 0);
            else
                *kept++ = kBlockEndsFull; // not coded, not counted
        }
        m_last_dc[p] = last_dc;
    }
    m_kept = static_cast<std::size_t>(kept - m_run.symbols.data());
    m_words = static_cast<std::size_t>(words - m_run.extra.data());
    m_extra = extra;
    m_extra_count = extra_count;
}

bool SymbolKeeper::Finish()
{
    if (m_unit != m_layout.units || m_unit == 0)
        return false;
    end_run();
    return true;
}

} // namespace engine::jpegscan
