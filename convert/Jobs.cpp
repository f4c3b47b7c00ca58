// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Jobs.h"

#include "engine/core/FileDescriptor.h"
#include "engine/core/PictureFormats.h"
#include "engine/core/Translation.h"
#include "engine/front/FileReference.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace korvantile::convert {
namespace {

namespace fs = std::filesystem;

std::string as_jpeg(fs::path path) { return path.replace_extension(".jpg").string(); }

// Where a picture given by this path goes under the directory: at the same relative path when it
// stays below the current folder, by its name alone otherwise.
std::string output_under(const fs::path& directory, const fs::path& input)
{
    // Normalising leaves any ".." that climbs out at the front, so looking at the first part is
    // enough: "a/../../b.tif" becomes "../b.tif" and goes to DIRECTORY/b.jpg, while
    // "scans/./a.tif" goes to DIRECTORY/scans/a.jpg.
    const fs::path relative = input.lexically_normal();
    const bool stays_below = relative.is_relative() && !relative.empty() && *relative.begin() != "..";
    return as_jpeg(directory / (stays_below ? relative : input.filename()));
}

std::vector<std::string> read_list(const std::string& name, bool nul_separated)
{
    std::ifstream file;
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file)
            throw std::invalid_argument(engine::Format(engine::Tr("the list “{0}” cannot be read"), {name}));
    }
    std::istream& in = name == "-" ? std::cin : file;
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line, nul_separated ? '\0' : '\n');) {
        // A list with CRLF line ends leaves a carriage return on each name. Names ended by NUL are
        // kept byte for byte, since a carriage return or newline may be part of them.
        if (!nul_separated && !line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            paths.push_back(line);
    }
    return paths;
}

} // namespace

namespace {

std::uint64_t little_endian(const unsigned char* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

std::uint64_t big_endian(const unsigned char* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// Whether a file that starts as a BMP does holds a BMP's headers: a known header size, one plane,
// a bit count BMP has, a size, and pixels that start after the headers and inside the file.
bool plausible_bmp(const unsigned char* head, std::size_t got, std::uint64_t file_bytes)
{
    if (got < 26)
        return false;
    const std::uint64_t data_offset = little_endian(head + 10, 4), info_size = little_endian(head + 14, 4);
    const bool os2 = info_size == 12;
    if (!os2 && (info_size < 16 || (info_size > 64 && info_size != 108 && info_size != 124)))
        return false;
    // Past the 12-byte kind, width and height take four bytes each, so the bit count ends at byte
    // 30 instead of 26.
    if (!os2 && got < 30)
        return false;
    const std::uint64_t width = os2 ? little_endian(head + 18, 2) : little_endian(head + 18, 4);
    const std::uint64_t height = os2 ? little_endian(head + 20, 2) : little_endian(head + 22, 4);
    const std::uint64_t planes = os2 ? little_endian(head + 22, 2) : little_endian(head + 26, 2);
    const std::uint64_t bits = os2 ? little_endian(head + 24, 2) : little_endian(head + 28, 2);
    const bool known_bits = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 64;
    // A negative height, which marks rows stored from the top down, reads here as a large unsigned
    // number and so passes. With a 40-byte information header the pixels may start at byte 54 at
    // the earliest, 14 + 40.
    return planes == 1 && known_bits && width != 0 && height != 0 && data_offset >= 14 + info_size && data_offset < file_bytes;
}

// Whether a file that starts as a TIFF does has its first directory inside the file, with entries.
bool plausible_tiff(int fd, const unsigned char* head, std::size_t got, std::uint64_t file_bytes)
{
    const bool big_endian_order = head[0] == 'M';
    auto number = [&](const unsigned char* p, int bytes) { return big_endian_order ? big_endian(p, bytes) : little_endian(p, bytes); };
    const bool big_tiff = number(head + 2, 2) == 43;
    if (got < (big_tiff ? 16u : 8u))
        return false;
    if (big_tiff && (number(head + 4, 2) != 8 || number(head + 6, 2) != 0))
        return false;
    const std::uint64_t directory = big_tiff ? number(head + 8, 8) : number(head + 4, 4);
    const int count_bytes = big_tiff ? 8 : 2, entry_bytes = big_tiff ? 20 : 12;
    // The offset is compared with the file's size before the subtraction, which would otherwise
    // wrap round to a huge unsigned number. An offset that points into the header itself is
    // refused too.
    if (directory < (big_tiff ? 16u : 8u) || directory > file_bytes || file_bytes - directory < static_cast<std::uint64_t>(count_bytes))
        return false;
    unsigned char count_field[8];
    if (::pread(fd, count_field, static_cast<std::size_t>(count_bytes), static_cast<off_t>(directory)) != count_bytes)
        return false;
    const std::uint64_t entries = number(count_field, count_bytes);
    // Dividing the room left avoids a product that a huge count could overflow. In a classic TIFF
    // of 1000 bytes with its directory at 8, 990 bytes follow the count, room for 82 entries of 12
    // bytes.
    return entries > 0 && entries <= (file_bytes - directory - static_cast<std::uint64_t>(count_bytes)) / static_cast<std::uint64_t>(entry_bytes);
}

// The format a file's extension names: .bmp, .png, .tif or .tiff, in any case.
engine::PictureFormat format_named_by(const std::string& path)
{
    std::string extension = fs::path(path).extension().string();
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (extension == ".bmp")
        return engine::PictureFormat::kBmp;
    if (extension == ".png")
        return engine::PictureFormat::kPng;
    if (extension == ".tif" || extension == ".tiff")
        return engine::PictureFormat::kTiff;
    return engine::PictureFormat::kNone;
}

} // namespace

bool LooksLikePicture(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
    const int fd = engine::OpenToRead(path.c_str(), O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Zero-filled, so the TIFF check can look at its first bytes before it compares `got`, even
    // for a very short file.
    unsigned char head[64] = {};
    struct stat info {};
    const ssize_t got = ::fstat(fd, &info) == 0 ? ::pread(fd, head, sizeof head, 0) : -1;
    bool picture = false;
    if (got > 0) {
        const auto bytes = static_cast<std::size_t>(got);
        const auto file_bytes = static_cast<std::uint64_t>(info.st_size);
        const engine::PictureFormat format = engine::FormatOfStart({reinterpret_cast<const char*>(head), bytes});
        // Named as what it starts as, it is that picture, however damaged (a TIFF cut before its
        // directory, which writers put at the end); otherwise its headers must hold together.
        if (format != engine::PictureFormat::kNone && format == format_named_by(path))
            picture = true;
        else
            switch (format) {
            case engine::PictureFormat::kPng: picture = true; break; // eight bytes no text begins with
            case engine::PictureFormat::kBmp: picture = plausible_bmp(head, bytes, file_bytes); break;
            case engine::PictureFormat::kTiff: picture = plausible_tiff(fd, head, bytes, file_bytes); break;
            case engine::PictureFormat::kNone: break;
            }
    }
    ::close(fd);
    return picture;
}

JobList JobsFor(const Options& options)
{
    JobList list;
    if (!options.directory) {
        list.jobs.push_back({options.inputs[0], options.output});
        return list;
    }
    const fs::path directory(*options.directory);
    if (options.recursive) {
        for (const std::string& folder : options.inputs) {
            std::error_code error;
            // With an error code given, a folder that cannot be opened sets `error` instead of
            // throwing, and the other folders are still searched. Subfolders without read
            // permission are passed over, and links to folders are not followed.
            fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
            if (error) {
                list.failures.push_back(engine::Format(engine::Tr("Could not search “{0}”."), {engine::DisplayPathOf(folder)}) + " " +
                                        (fs::exists(folder) ? engine::Tr("It is not a folder that can be read.")
                                                            : engine::Tr("It does not exist.")));
                continue;
            }
            // `increment` sets `error` afresh, so one left by `is_regular_file` does not outlast
            // the step. When the step itself fails the iterator becomes the end, the loop stops,
            // and the jobs found so far stay in the list with a failure beside them.
            for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (!it->is_regular_file(error))
                    continue;
                const std::string path = it->path().string();
                if (!LooksLikePicture(path)) {
                    ++list.passed_over;
                    continue;
                }
                list.jobs.push_back(JobForFound(*options.directory, folder, path));
            }
            if (error)
                list.failures.push_back(engine::Format(engine::Tr("Could not search all of “{0}”: {1}."), {engine::DisplayPathOf(folder), error.message()}));
        }
    } else {
        for (const std::string& input : options.inputs)
            list.jobs.push_back({input, as_jpeg(directory / fs::path(input).filename())});
    }
    // List entries come after the jobs made above and keep their relative paths: scans/a.tif goes
    // to DIRECTORY/scans/a.jpg, where the same name given as an INPUT goes to DIRECTORY/a.jpg.
    if (options.files_from)
        for (const std::string& input : read_list(*options.files_from, options.nul_separated))
            list.jobs.push_back({input, output_under(directory, input)});
    return list;
}

Job JobForFound(const std::string& directory, const std::string& folder, const std::string& path)
{
    // Works on the text of the paths alone, so `path` must be spelled with `folder` in front: out,
    // in and in/a/b.tif give out/a/b.jpg.
    return {path, as_jpeg(fs::path(directory) / fs::path(path).lexically_relative(folder))};
}

std::vector<Job> EachPage(const Job& job, int pages)
{
    const fs::path output(job.output);
    const std::string stem = (output.parent_path() / output.stem()).string(), extension = output.extension().string();
    const std::size_t digits = std::to_string(pages).size();
    std::vector<Job> jobs;
    // `page` counts from 0 and the name from 1: of 12 pages the first is page 0, named
    // NAME-01.jpg. A count of 1 still gives NAME-1.jpg but leaves `one_of_pages` false, and 0
    // gives no jobs.
    for (int page = 0; page < pages; ++page) {
        const std::string number = std::to_string(page + 1);
        jobs.push_back({job.input, stem + "-" + std::string(digits - number.size(), '0') + number + extension, page, pages > 1});
    }
    return jobs;
}

} // namespace korvantile::convert
