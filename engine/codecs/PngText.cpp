// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/PngText.h"

#include <zlib.h>

#include <array>

namespace engine {

// Decodes what PNG text chunks carry, in three functions that share no state: Latin-1 becomes
// UTF-8, compressed text is inflated under a size limit, and a profile written as hexadecimal text
// becomes bytes again. The latter two return nothing on malformed input rather than a partial
// result.
std::string Latin1ToUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            // Code points up to 0xFF need at most two bytes: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | u >> 6);
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// Inflates through a fixed 64 KiB buffer and checks the limit after each piece, so the output
// exceeds it by less than one piece before the loop stops. The flag too_large is only ever set
// here, so the caller must clear it first.
std::optional<std::string> InflatePngText(std::string_view compressed, std::size_t limit, bool& too_large)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    std::string out;
    std::array<char, 65536> piece;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_out = static_cast<uInt>(piece.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(piece.data(), piece.size() - stream.avail_out);
        if (out.size() > limit) {
            too_large = true;
            status = Z_DATA_ERROR;
        } else if (status == Z_BUF_ERROR || (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
            // Input used up with room left in the buffer means that the stream has no more to
            // give. With a full buffer, output may still be pending, so the loop goes round again.
            status = Z_DATA_ERROR; // cut short
        }
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? std::optional(std::move(out)) : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> RawProfileOfText(std::string_view text)
{
    std::size_t at = text.find_first_not_of("\n\r ");
    at = text.find('\n', at == std::string_view::npos ? text.size() : at);
    if (at == std::string_view::npos)
        return std::nullopt;
    at = text.find_first_not_of(" \n\r\t", at);
    std::uint64_t length = 0;
    bool digits = false;
    // Every byte takes two digits, so a length above the text's own size cannot be honest.
    // Checking at each digit also keeps the sum from overflowing and bounds the reserve below.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, digits = true)
        if ((length = length * 10 + static_cast<unsigned>(text[at] - '0')) > text.size())
            return std::nullopt;
    if (!digits || length == 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(length));
    int high = -1;
    // Stops at the stated length, so whatever follows the last byte is not looked at.
    for (; at < text.size() && bytes.size() < length; ++at) {
        const char c = text[at];
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        else
            return std::nullopt;
        // Digits pair up across blanks and line breaks: 4, a newline, then a give 0x4A.
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // The text ended too early, perhaps with half a byte left in high.
    if (bytes.size() != length)
        return std::nullopt;
    return bytes;
}

} // namespace engine
