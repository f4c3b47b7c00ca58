// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegScan.h"

#include <climits>
#include <cstring>

namespace engine::jpegscan {

// Reads the Huffman-coded data of a JPEG scan into symbols and their extra bits, without working
// out coefficients, so that they can be coded again with other tables. make_read_table builds the
// decoding tables; layout_of tells how many units the scan has and which tables a unit's blocks
// use; read_symbols needs both and passes finished runs to Symbols::Keep. Keep holds runs in
// memory up to a limit and sets the others aside, and Load gives either kind back by index. DC
// tables take places 0 to 3 and AC tables 4 to 7.
bool make_read_table(const std::uint8_t* bits, const std::uint8_t* symbols, std::size_t count, ReadTable& table)
{
    table = ReadTable{};
    table.symbols.assign(symbols, symbols + count);
    std::int32_t code = 0;
    std::size_t index = 0;
    for (int length = 1; length <= 16; ++length) {
        table.first_index[length] = static_cast<std::int32_t>(index);
        table.first_code[length] = code;
        // Codes count up within a length and double from one length to the next: two codes of
        // length 2 and one of length 3 are 00, 01 and 100.
        for (int i = 0; i < bits[length]; ++i, ++index, ++code) {
            // More codes than symbols, or a code too large for its length, such as a third one of
            // length 1, would index past the tables.
            if (index >= count || code >= (1 << length))
                return false;
            // A short code fills each quick entry that begins with it, whatever bits follow, so
            // one lookup finds it. The length in the high byte is at least 1, so an entry of 0
            // means that no short code matches.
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
        // The component's own size rounded up, then whole blocks: 17 pixels with c.h 1 and h_max 2
        // give 9 samples, hence 2 blocks.
        const std::uint64_t w = (std::uint64_t{scan.width} * c.h + static_cast<std::uint64_t>(h_max) - 1) / static_cast<std::uint64_t>(h_max);
        const std::uint64_t h = (std::uint64_t{scan.height} * c.v + static_cast<std::uint64_t>(v_max) - 1) / static_cast<std::uint64_t>(v_max);
        layout.units = ((w + 7) / 8) * ((h + 7) / 8);
        layout.parts.push_back({scan.components[0].dc, 4 + scan.components[0].ac, 1});
    } else {
        const auto mcu_w = static_cast<std::uint64_t>(8 * h_max), mcu_h = static_cast<std::uint64_t>(8 * v_max);
        // A unit partly covered at the edge counts whole: with h_max 2 a unit is 16 pixels wide,
        // and 100 pixels take 7.
        layout.units = ((scan.width + mcu_w - 1) / mcu_w) * ((scan.height + mcu_h - 1) / mcu_h);
        for (const auto& s : scan.components) {
            const auto& c = scan.frame[static_cast<std::size_t>(s.frame_index)];
            layout.parts.push_back({s.dc, 4 + s.ac, c.h * c.v});
        }
    }
    // A scan naming an undefined table gets no layout, so read_symbols need not check for one.
    for (const auto& part : layout.parts)
        if (!tables[static_cast<std::size_t>(part.dc)].defined || !tables[static_cast<std::size_t>(part.ac)].defined)
            return std::nullopt;
    return layout;
}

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
        // `more` is given the number of bytes known so far and returns the number there now. The
        // bytes must not move meanwhile, since `in` and `marker` point into them.
        const std::size_t now = more(static_cast<std::size_t>(in_end - bytes));
        const bool came = bytes + now > in_end;
        in_end = bytes + now;
        return came;
    };
    const std::uint8_t* marker = nullptr;
    // Unread bits sit at the top of `bits`, the next one highest, with zeros below the `count` in
    // hand. `padding` counts the zero bits added after the data's end, used or not.
    std::uint64_t bits = 0;
    int count = 0, padding = 0;
    // At the marker that ends the data, zero bits follow, counted as padding.
    auto need32 = [&] {
        // 32 bits cover the longest code, 16 bits, and the at most 11 extra bits kept with it, so
        // one refill serves both.
        if (count >= 32)
            return;
        // Most often eight bytes without 0xFF among them are there: as many as fit at once.
        if (in_end - in >= 8) {
            std::uint64_t word;
            std::memcpy(&word, in, 8);
            word = __builtin_bswap64(word);
            const std::uint64_t inverse = ~word;
            // Zero when no byte of `word` is 0xFF, which would need the check for stuffing or a
            // marker.
            if (((inverse - 0x0101010101010101u) & ~inverse & 0x8080808080808080u) == 0) {
                // As many whole bytes as fit: 20 bits in hand give n = 5 and a count of 60. A
                // count below 32 keeps n between 4 and 7, so neither shift reaches 64.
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
                // `in` stays on the marker's 0xFF, which also keeps later refills off the
                // eight-byte path.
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
        // No short code matched, so longer prefixes are tried in turn. As codes grow in order, the
        // first prefix not above its length's largest is a code, and its distance from first_code
        // gives the symbol's place.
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
    std::size_t blocks_per_unit = 0;
    for (const auto& part : layout.parts)
        blocks_per_unit += static_cast<std::size_t>(part.blocks);
    // A block keeps one DC symbol and at most 63 AC ones, as each AC symbol moves k on by at least
    // 1.
    const std::size_t most_per_unit = blocks_per_unit * 64;
    // Runs of a sixteenth of the picture, and of at most kRunBlocks blocks, so that a run's symbols
    // take a few megabytes at most.
    constexpr std::uint64_t kRunBlocks = 65536;
    // 1000 units of 6 blocks give 63 units by the sixteenth and 10922 by kRunBlocks, so a run has
    // 63.
    const std::uint64_t per_run =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>((layout.units + 15) / 16, kRunBlocks / blocks_per_unit));
    SymbolRun run;
    std::uint64_t run_end = 0; // the unit after the run's last
    // The symbol kept, and the n bits after it (never more than the 16 that reading the symbol
    // left in hand) moved to the packed extra bits. Without branches on n, which varies at random:
    // for n = 0 the shifts move nothing.
    std::uint8_t* kept = nullptr;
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
            // The word fills up: with 60 bits packed and n = 7, the first 4 complete it and the
            // other 3 start the next.
            const int first = 64 - extra_count;
            run.extra.push_back((extra << first) | (v >> (n - first)));
            extra = v & ((std::uint64_t{1} << (n - first)) - 1);
            extra_count = n - first;
        }
    };
    // Room for about as many symbols as the last run had (pages not written are never touched).
    std::size_t last_symbols = static_cast<std::size_t>(per_run) * blocks_per_unit * 12, last_extra = last_symbols / 16;
    auto begin_run = [&](std::uint64_t unit) {
        run = SymbolRun{};
        run_end = std::min(layout.units, unit + per_run);
        run.symbols.resize(last_symbols + last_symbols / 4 + most_per_unit);
        run.extra.reserve(last_extra + last_extra / 4);
        kept = run.symbols.data();
        extra = 0;
        extra_count = 0;
    };
    auto end_run = [&] {
        run.symbols.resize(static_cast<std::size_t>(kept - run.symbols.data()));
        if (extra_count)
            run.extra.push_back(extra << (64 - extra_count));
        // code_units fetches eight bytes at a time, even for no bits, so there must be words past
        // the last bits.
        run.extra.insert(run.extra.end(), {0, 0});
        last_symbols = run.symbols.size();
        last_extra = run.extra.size();
        out.Keep(std::move(run));
    };

    begin_run(0);
    for (std::uint64_t unit = 0; unit < layout.units; ++unit) {
        // A file given up is not read to its end (a slow reader may be far behind the writer).
        if (abandoned && unit % 256 == 0 && abandoned())
            return false;
        if (unit == run_end) {
            end_run();
            begin_run(unit);
        }
        // Checked once a unit, so that `keep` can write without checking. Resizing may move the
        // symbols, so `kept` is set again from its offset.
        if (run.symbols.data() + run.symbols.size() - kept < static_cast<std::ptrdiff_t>(most_per_unit)) {
            const auto at = static_cast<std::size_t>(kept - run.symbols.data());
            run.symbols.resize(run.symbols.size() * 2 + most_per_unit);
            kept = run.symbols.data() + at;
        }
        for (const auto& part : layout.parts) {
            const ReadTable& dc = tables[static_cast<std::size_t>(part.dc)];
            const ReadTable& ac = tables[static_cast<std::size_t>(part.ac)];
            for (int block = 0; block < part.blocks; ++block) {
                const int category = symbol(dc);
                // -1 means the bits begin no code. A category above 11 would break the limit of 27
                // bits that code_units counts on.
                if (category < 0 || category > 11)
                    return false;
                keep(part.dc, category, category);
                for (int k = 1; k < 64;) {
                    const int rs = symbol(ac);
                    if (rs < 0)
                        return false;
                    // 0x32 stands for three zeros and then a coefficient with 2 extra bits.
                    const int zeros = rs >> 4, size = rs & 15;
                    if (size == 0) {
                        keep(part.ac, rs, 0);
                        if (zeros != 15)
                            break; // the rest of the block is zero
                        k += 16;
                        continue;
                    }
                    k += zeros;
                    // k is now the coefficient's own place: from 60, five zeros lead to 65,
                    // outside the block.
                    if (k > 63 || size > 10)
                        return false;
                    keep(part.ac, rs, size);
                    ++k;
                }
                // Padding lies behind the real bits, so fewer bits left than were padded means
                // some were used: 20 left of 24 is 4 too many read.
                if (count < padding)
                    return false; // more bits read than the data holds
            }
        }
    }
    end_run();
    // Where the data ends: the bytes still unread are the last byte's padding at most.
    while (!marker) {
        // need32 does nothing with 32 bits in hand, so they are dropped to make it read on to the
        // marker or the end of the bytes.
        count = 0;
        bits = 0;
        need32();
    }
    out.data_end = static_cast<std::size_t>(marker - bytes);
    return true;
}

void Symbols::Keep(SymbolRun&& run)
{
    // A run that would take `held` past the limit is set aside, though a smaller one after it may
    // still be held.
    if (held + run.Bytes() > hold_at_most) {
        // Taken before appending: Load expects the symbols at this offset and the extra words
        // straight after them.
        run.at = set_aside.Size();
        run.symbol_count = run.symbols.size();
        run.extra_words = run.extra.size();
        set_aside.Append(run.symbols.data(), run.symbol_count);
        set_aside.Append(run.extra.data(), 8 * run.extra_words);
        run.symbols = GrowingBytes();
        run.extra = std::vector<std::uint64_t>();
        run.set_aside = true;
    } else {
        held += run.Bytes();
    }
    runs.push_back(std::move(run));
}

// Points `loaded` at the run itself when it is in memory, otherwise at `buffer`, which must then
// outlive its use and not be shared between threads. Returns 0 or the read's error, after which
// the buffer's content is not to be used.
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

} // namespace engine::jpegscan
