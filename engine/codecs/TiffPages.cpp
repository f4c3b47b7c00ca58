// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffPages.h"

#include "engine/codecs/TiffFile.h"
#include "engine/core/FileDescriptor.h"

#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace engine {
namespace {

// The pages of the files counted last, each with the file's identity as it was then: converting
// each page of a file asks for its pages once a page, and counting them reads every directory.
class PagesCounted {
public:
    std::optional<std::vector<TiffPage>> Find(const struct stat& file)
    {
        const std::lock_guard lock(m_mutex);
        for (const auto& counted : m_files)
            if (SameFileUnchanged(counted.file, file))
                return counted.pages;
        return std::nullopt;
    }
    void Keep(const struct stat& file, const std::vector<TiffPage>& pages)
    {
        const std::lock_guard lock(m_mutex);
        if (m_files.size() == kFiles)
            m_files.erase(m_files.begin());
        m_files.push_back({file, pages});
    }

private:
    static constexpr std::size_t kFiles = 16;
    struct Counted {
        struct stat file;
        std::vector<TiffPage> pages;
    };
    std::mutex m_mutex;
    std::vector<Counted> m_files;
};

PagesCounted& pages_counted()
{
    static PagesCounted counted;
    return counted;
}

} // namespace

std::vector<TiffPage> TiffPages(int fd, const std::string& path)
{
    struct stat file {};
    const bool known = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
    if (known)
        if (auto pages = pages_counted().Find(file))
            return *pages;
    SilenceLibtiff();
    FileView view(fd);
    const auto tiff = OpenTiffView(view, path);
    std::vector<TiffPage> pages;
    do {
        const std::uint32_t directory = TIFFCurrentDirectory(tiff.get());
        std::uint32_t type = 0;
        const bool page = directory == 0 || !TIFFGetField(tiff.get(), TIFFTAG_SUBFILETYPE, &type) ||
                          (type & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0;
        if (page)
            pages.push_back({directory, TIFFCurrentDirOffset(tiff.get())});
    } while (TIFFReadDirectory(tiff.get()));
    if (known)
        pages_counted().Keep(file, pages);
    return pages;
}

} // namespace engine
