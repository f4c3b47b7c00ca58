// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The text of PNG's text chunks, where metadata travels: Latin-1 or compressed text, and the
// profiles other programs write into it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Latin-1 text (tEXt, zTXt) as UTF-8.
std::string Latin1ToUtf8(std::string_view text);

// Inflates a zlib stream of PNG text; nothing when it is damaged or inflates beyond `limit`
// (`too_large` then says so).
std::optional<std::string> InflatePngText(std::string_view compressed, std::size_t limit, bool& too_large);

// The bytes of a "Raw profile type …" text, as other programs write a profile into PNG text: a
// line with its name, one with its length, and the bytes in hexadecimal.
std::optional<std::vector<std::uint8_t>> RawProfileOfText(std::string_view text);

} // namespace engine
