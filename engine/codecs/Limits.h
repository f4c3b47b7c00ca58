// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the decoders share to judge a file before they decode it, and to read it.

#include "engine/codecs/DecodeOptions.h"
#include "engine/codecs/OpenError.h"
#include "engine/core/Picture.h"

#include <cstdint>
#include <string>

namespace engine {

// How much a file's bytes can expand into raw pixel data at most, by the compression it uses.
namespace Expansion {
constexpr std::uint64_t kNone = 1;
constexpr std::uint64_t kPackBits = 64;     // two bytes give a run of up to 128
constexpr std::uint64_t kRle4 = 64;         // two bytes give a run of up to 255 four-bit pixels
constexpr std::uint64_t kRle8 = 128;        // two bytes give a run of up to 255 bytes
constexpr std::uint64_t kDeflate = 1032;    // deflate's own limit; also used for JPEG
constexpr std::uint64_t kLzw = 3641;        // a code of at least 9 bits stands for at most 4096 bytes
// CCITT fax codes: a row like the one above it costs one bit in two-dimensional coding, however
// wide, so a blank page expands by its width; never less than this.
constexpr std::uint64_t kFax = 4096;
} // namespace Expansion

// Refuses, from the header alone and before any memory is taken for the pixels, a picture larger
// than this computer can hold, or one that its file cannot describe: more raw pixel data (width ×
// height × bits a pixel) than the file's bytes can expand to. Pictures up to a few megapixels are
// never refused on the second ground, so that very well compressed small pictures always open.
// A picture wider or taller than the options' largest side is refused too. Returns how to commit
// the picture's memory: at once when the file is large enough to be likely to hold every pixel,
// as written otherwise.
Picture::Commit CheckDeclaredSize(const std::string& path, std::int64_t width, std::int64_t height, std::int64_t bits_per_pixel,
                                  std::uint64_t file_bytes, std::uint64_t expansion, const DecodeOptions& options);

// The size of the open file in bytes.
std::uint64_t FileSize(int fd);

// A descriptor of its own for a decoder, on the same open file and at its start (the first
// bytes have been read to tell the format). Throws OpenError when the file cannot be read again.
int DuplicateAtStart(int fd, const std::string& path);

} // namespace engine
