// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry comparing the two PNG readers: the same bytes are read by the program's own
// direct reader (where it takes them, libpng otherwise), handing rows on as a conversion takes
// them, and by libpng alone. Any difference stops the run: one opens the file and the other
// refuses it, their messages differ, or the pictures differ in size, pixels or colour profile.
#include "engine/codecs/PngDecoder.h"
#include "engine/core/Error.h"
#include "engine/core/PictureArrival.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Outcome {
    engine::PicturePtr picture;
    std::string message;
};

Outcome read(int fd, const std::string& path, engine::PngReader reader)
{
    try {
        if (reader == engine::PngReader::kLibpngOnly) {
            engine::WholePictureSink whole;
            return {engine::DecodePng(fd, path, whole, reader), {}};
        }
        engine::PictureArrival arrival([&](engine::RowSink& to) { return engine::DecodePng(fd, path, to, reader); },
                                   engine::PictureArrival::Rows::kKeptEvery);
        arrival.WaitForEnd();
        return {arrival.Picture(), {}};
    } catch (const engine::Error& error) {
        return {nullptr, std::string(error.what()) + "\n" + error.Detail()};
    } catch (const std::bad_alloc&) {
        return {nullptr, "out of memory"};
    }
}

[[noreturn]] void differ(const char* what, const Outcome& direct, const Outcome& libpng)
{
    std::fprintf(stderr, "The readers differ: %s\n  direct: %s\n  libpng: %s\n", what,
                 direct.picture ? "opened" : direct.message.c_str(), libpng.picture ? "opened" : libpng.message.c_str());
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = ::memfd_create("picture", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::ftruncate(fd, 0) != 0 || (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
        __builtin_trap();
    const Outcome direct = read(fd, path, engine::PngReader::kFastest);
    const Outcome libpng = read(fd, path, engine::PngReader::kLibpngOnly);
    if (!direct.picture || !libpng.picture) {
        if (direct.picture || libpng.picture || direct.message != libpng.message)
            differ("one opens the file, or the messages differ", direct, libpng);
        return 0;
    }
    const engine::Picture &a = *direct.picture, &b = *libpng.picture;
    if (a.Width() != b.Width() || a.Height() != b.Height())
        differ("the sizes", direct, libpng);
    for (std::int64_t y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.Row(y), b.Row(y), a.Stride()) != 0)
            differ(("the pixels of row " + std::to_string(y)).c_str(), direct, libpng);
    if (a.IccProfile() != b.IccProfile())
        differ("the colour profiles", direct, libpng);
    return 0;
}
