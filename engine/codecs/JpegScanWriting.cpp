// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegScan.h"

#include "engine/core/ForkJoin.h"
#include "engine/core/Resources.h"

#include <atomic>
#include <cstring>

namespace engine::jpegscan {
namespace {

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

std::vector<CodedBits> code_symbols(const Symbols& in, const Layout& layout, const std::array<WriteTable, 8>& codes, bool helpers_welcome)
{
    const std::size_t parts = in.starts.size();
    std::vector<CodedBits> coded(parts);
    const unsigned cores = std::min(UsableCores(), 8u);
    const std::size_t threads = !helpers_welcome || in.symbols.size() < (1u << 20) ? 1 : std::min<std::size_t>(cores, parts);
    // Each thread takes the next run not yet taken.
    std::atomic<std::size_t> next{0};
    RunParts(threads, [&](std::size_t) {
        for (std::size_t p = next++; p < parts; p = next++)
            code_units(in, layout, codes, in.starts[p], p + 1 < parts ? in.starts[p + 1].unit : layout.units, coded[p]);
    });
    return coded;
}

std::size_t most_bytes(const std::vector<CodedBits>& coded)
{
    std::size_t bytes = 1;
    for (const auto& c : coded)
        bytes += 4 * c.words.size() + 4;
    return 2 * bytes;
}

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

} // namespace engine::jpegscan
