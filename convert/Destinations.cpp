// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Destinations.h"

#include "engine/core/FileDescriptor.h"
#include "engine/core/Handles.h"

#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace korvantile::convert {
namespace {

namespace fs = std::filesystem;

std::string file_id(const struct stat& info) { return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino); }

// A name as a file system that ignores case compares it: Unicode's case folding of the
// decomposed text, where the name is UTF-8; otherwise its ASCII letters in lower case.
std::string folded(const std::string& name)
{
    if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
        const engine::GCharPtr decomposed(g_utf8_normalize(name.c_str(), static_cast<gssize>(name.size()), G_NORMALIZE_NFD));
        if (decomposed) {
            const engine::GCharPtr fold(g_utf8_casefold(decomposed.get(), -1));
            return fold.get();
        }
    }
    std::string text = name;
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::int64_t nanoseconds(const timespec& time) { return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec; }

} // namespace

Destinations::Place Destinations::Of(const std::string& path)
{
    if (path == "-")
        return {"-", 1};
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    if (error)
        return {fs::path(path).lexically_normal().string(), 1};
    // The nearest folder on the way that is there already, and the rest of the path below it.
    fs::path folder = absolute.parent_path();
    fs::path rest = absolute.filename();
    struct stat info {};
    while (::stat(folder.c_str(), &info) != 0 && folder.has_relative_path()) {
        rest = folder.filename() / rest;
        folder = folder.parent_path();
    }
    if (!S_ISDIR(info.st_mode))
        return {absolute.string(), 1}; // the save says why it cannot be made
    auto [known, is_new] = m_folders.try_emplace({info.st_dev, info.st_ino});
    if (is_new)
        known->second = engine::ProbeFolder(folder, absolute.filename().string());
    const engine::FolderTraits traits = known->second;
    if (traits.case_insensitive) {
        // Named from the top of its file system, case folded: a folder there may be reached by
        // several spellings, and a FUSE file system may number it anew under each.
        struct stat above {};
        while (folder.has_relative_path() && ::stat(folder.parent_path().c_str(), &above) == 0 && above.st_dev == info.st_dev) {
            rest = folder.filename() / rest;
            folder = folder.parent_path();
        }
        return {"on " + std::to_string(info.st_dev) + ":" + folder.string() + "/" + folded(rest.string()), traits.time_step_ns};
    }
    // A file that is there is one file under each of its names.
    struct stat file {};
    if (::stat(absolute.c_str(), &file) == 0)
        return {"file " + file_id(file), traits.time_step_ns};
    return {"in " + file_id(info) + "/" + rest.string(), traits.time_step_ns};
}

namespace {

// The size of the baseline frame of the JPEG file `fd` of `file_bytes` bytes, when its markers
// hold together as a whole file of this program's does: the start, segments that each end inside
// the file, one frame header before the scan, a scan header, and the end marker as its last bytes.
std::optional<engine::PictureSize> frame_of_whole_jpeg(int fd, std::uint64_t file_bytes)
{
    auto read = [&](std::uint64_t at, unsigned char* into, std::size_t bytes) {
        return at + bytes <= file_bytes && ::pread(fd, into, bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(bytes);
    };
    unsigned char start[2], end[2];
    if (!read(0, start, 2) || start[0] != 0xFF || start[1] != 0xD8 || file_bytes < 4 || !read(file_bytes - 2, end, 2) ||
        end[0] != 0xFF || end[1] != 0xD9)
        return std::nullopt;
    std::optional<engine::PictureSize> frame;
    for (std::uint64_t at = 2;;) {
        unsigned char marker[4];
        if (!read(at, marker, 4) || marker[0] != 0xFF)
            return std::nullopt;
        const std::uint64_t length = std::uint64_t{marker[2]} << 8 | marker[3];
        if (length < 2 || at + 2 + length > file_bytes - 2)
            return std::nullopt;
        switch (marker[1]) {
        case 0xC0: { // the frame: precision, height, width, components
            unsigned char header[6];
            if (frame || length < 8 || !read(at + 4, header, 6))
                return std::nullopt;
            frame = engine::PictureSize{.width = header[3] << 8 | header[4], .height = header[1] << 8 | header[2]};
            break;
        }
        case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xC9: case 0xCA: case 0xCB: case 0xCD:
        case 0xCE: case 0xCF: case 0xD8: case 0xD9:
            return std::nullopt; // a frame of a kind this program does not write, or a second start or end
        case 0xDA: // the scan: its header names as many components as the frame may have
            if (!frame || length < 8)
                return std::nullopt;
            return frame;
        default:
            if (marker[1] < 0xC0 || (marker[1] >= 0xD0 && marker[1] <= 0xD7))
                return std::nullopt; // not a segment's marker
            break;
        }
        at += 2 + length;
    }
}

} // namespace

std::optional<engine::PictureSize> FinishedEarlier(const std::string& output, const std::string& input, std::int64_t time_step_ns)
{
    struct stat jpeg {}, source {};
    if (::stat(output.c_str(), &jpeg) != 0 || !S_ISREG(jpeg.st_mode) || ::stat(input.c_str(), &source) != 0)
        return std::nullopt;
    const std::int64_t step = std::max<std::int64_t>(time_step_ns, 1);
    const std::int64_t source_time = nanoseconds(source.st_mtim);
    if (nanoseconds(jpeg.st_mtim) < source_time - source_time % step)
        return std::nullopt;
    const engine::FileDescriptor fd(::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    return frame_of_whole_jpeg(fd.get(), static_cast<std::uint64_t>(jpeg.st_size));
}

} // namespace korvantile::convert
