// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Destinations.h"

#include "engine/Handles.h"

#include <fcntl.h>
#include <filesystem>
#include <glib.h>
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
        const fw::GCharPtr decomposed(g_utf8_normalize(name.c_str(), static_cast<gssize>(name.size()), G_NORMALIZE_NFD));
        if (decomposed) {
            const fw::GCharPtr fold(g_utf8_casefold(decomposed.get(), -1));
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
        known->second = fw::ProbeFolder(folder, absolute.filename().string());
    const fw::FolderTraits traits = known->second;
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

bool FinishedEarlier(const std::string& output, const std::string& input, std::int64_t time_step_ns)
{
    struct stat jpeg {}, source {};
    if (::stat(output.c_str(), &jpeg) != 0 || !S_ISREG(jpeg.st_mode) || jpeg.st_size < 4 ||
        ::stat(input.c_str(), &source) != 0)
        return false;
    const std::int64_t step = std::max<std::int64_t>(time_step_ns, 1);
    const std::int64_t source_time = nanoseconds(source.st_mtim);
    if (nanoseconds(jpeg.st_mtim) < source_time - source_time % step)
        return false;
    const int fd = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char start[2] = {}, end[2] = {};
    const bool read = ::pread(fd, start, 2, 0) == 2 && ::pread(fd, end, 2, jpeg.st_size - 2) == 2;
    ::close(fd);
    return read && start[0] == 0xFF && start[1] == 0xD8 && end[0] == 0xFF && end[1] == 0xD9;
}

} // namespace korvantile::convert
