// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/PictureDecoder.h"

#include "engine/codecs/BmpDecoder.h"
#include "engine/codecs/Limits.h"
#include "engine/codecs/Metadata.h"
#include "engine/codecs/PngDecoder.h"
#include "engine/codecs/TiffDecoder.h"
#include "engine/core/FileDescriptor.h"
#include "engine/core/Shrink.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

std::string cause_of_errno(int error)
{
    switch (error) {
    case ENOENT: return Tr("The file does not exist (it may have been moved or deleted).");
    case EACCES:
    case EPERM: return Tr("You do not have permission to read the file.");
    case EISDIR: return Tr("It is a folder, not a file.");
    default: return Format(Tr("The file cannot be read: {0}."), {std::strerror(error)});
    }
}

// A read lease on the file while it is read, where the system grants one (on the user's own
// files, or with CAP_LEASE, on file systems that keep leases): none can be had while another
// program holds the file open for writing or mapped to write to it, and one that is had is broken
// as soon as a program opens the file for writing, whose open then waits until the lease is let
// go. So a writer that no time stamp shows (one writing through a mapping dirtied before the read
// began) is seen. Elsewhere the file is read without one, and check_unchanged sees what it can.
class ReadLease {
public:
    explicit ReadLease(int fd) : m_fd(fd)
    {
        // The kernel tells the holder of a lease that breaks with SIGIO, whose default is to end
        // the program; the lease is asked about instead (Broken).
        static const bool quiet = [] {
            struct sigaction now {};
            if (::sigaction(SIGIO, nullptr, &now) == 0 && now.sa_handler == SIG_DFL && !(now.sa_flags & SA_SIGINFO))
                ::signal(SIGIO, SIG_IGN);
            return true;
        }();
        (void)quiet;
        m_held = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
        m_writer_had_it = !m_held && (errno == EAGAIN || errno == EBUSY);
    }
    ~ReadLease()
    {
        if (m_held)
            ::fcntl(m_fd, F_SETLEASE, F_UNLCK); // a writer waiting for it goes on at once
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    // Whether another program had the file open for writing when the lease was asked for.
    bool WriterHadIt() const noexcept { return m_writer_had_it; }
    // Whether a program has opened the file for writing since the lease was had.
    bool Broken() const { return m_held && ::fcntl(m_fd, F_GETLEASE) != F_RDLCK; }

private:
    int m_fd;
    bool m_held = false;
    bool m_writer_had_it = false;
};

// Throws when the file open on `fd` is no longer what it was when it was opened (`before`): it
// has been written to, cut or extended, another file now stands at its path, or a program has
// opened it for writing while it held a read lease. The pixels read from it could then be part
// the old picture and part the new.
void check_unchanged(int fd, const std::string& path, const struct stat& before, const ReadLease& lease)
{
    struct stat now {}, at_path {};
    const bool same = !lease.Broken() && ::fstat(fd, &now) == 0 && SameFileUnchanged(now, before) &&
                      ::stat(path.c_str(), &at_path) == 0 && SameInode(at_path, before);
    if (!same)
        throw OpenError(path, Tr("The file changed while it was being read; try again when it is complete."));
}

// The sink a decoder writes into: the caller's, with the file's metadata attached to the picture
// before the caller sees it, and the picture of a decoder that made it whole without handing it
// on handed on once it is done (Done).
class Handing final : public ForwardingSink {
public:
    Handing(RowSink& to, std::function<void(Picture&)> attach) : ForwardingSink(to), m_attach(std::move(attach)) {}

    void Started(PicturePtr picture) override
    {
        m_attach(*picture);
        m_started = true;
        m_to.Started(std::move(picture));
    }

    // The decoder has made `picture`: every row of it is final.
    void Done(const PicturePtr& picture)
    {
        if (!m_started)
            Started(picture);
        m_to.RowsFinal(picture->Height());
    }

private:
    std::function<void(Picture&)> m_attach;
    bool m_started = false;
};

PicturePtr decode_file(const std::string& path, RowSink& sink, const DecodeOptions& options)
{
    // Non-blocking, so that a named pipe chosen by mistake cannot hang the program.
    FileDescriptor file(OpenToRead(path.c_str(), O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        throw OpenError(path, cause_of_errno(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        throw OpenError(path, cause_of_errno(errno));
    if (S_ISDIR(info.st_mode))
        throw OpenError(path, cause_of_errno(EISDIR));
    if (!S_ISREG(info.st_mode))
        throw OpenError(path, Tr("It is not a regular file, so it cannot hold a picture."));
    const ReadLease lease(file.get());
    if (lease.WriterHadIt())
        throw OpenError(path, Tr("Another program has the file open to write to it; try again when it has finished."));

    // The first bytes decide the format, never the file's name.
    std::array<char, 4096> buffer;
    ssize_t length;
    do
        length = ::read(file.get(), buffer.data(), buffer.size());
    while (length < 0 && errno == EINTR);
    if (length < 0)
        throw OpenError(path, cause_of_errno(errno));
    if (length == 0)
        throw OpenError(path, Tr("The file is empty."));
    const std::string_view head(buffer.data(), static_cast<std::size_t>(length));

    const PictureFormat format = FormatOfStart(head);
    if (format == PictureFormat::kNone)
        throw OpenError(path, Tr("It is not a BMP, PNG or TIFF picture."));
    // A page after the first: its directory, and the page's own metadata.
    TiffPage page;
    if (options.page > 0) {
        const auto pages = format == PictureFormat::kTiff ? TiffPages(file.get(), path) : std::vector<TiffPage>(1);
        if (static_cast<std::size_t>(options.page) >= pages.size())
            throw OpenError(path, Format(TrPlural("It has no page {0}: it has {1} page.", "It has no page {0}: it has {1} pages.",
                                                  pages.size()),
                                         {std::to_string(options.page + 1), std::to_string(pages.size())}));
        page = pages[static_cast<std::size_t>(options.page)];
    }
    // The metadata goes with the picture from its first row on, for an encoder that starts then.
    FileMetadata metadata = options.with_metadata ? FileMetadata::Read(file.get(), format, page.offset) : FileMetadata{};
    // The window shows a PNG as its JPEG is seen: turned as its EXIF says, which a TIFF's decoder
    // does already, and its JPEG is then upright, at orientation 1. (A conversion keeps the pixels
    // as they are and the orientation in its JPEG, so that its rows go on arriving in order.)
    const int turn = format == PictureFormat::kPng && !options.for_conversion ? metadata.ExifOrientation() : 1;
    if (turn != 1)
        metadata.turned_upright = true;
    auto attach = [&](Picture& picture) {
        if (metadata.Empty())
            return;
        // Its JPEG's size, which the metadata gives: the picture's own (turned upright), or that
        // of a smaller copy.
        const bool across = turn >= 5;
        const PictureSize size = FittedSize(across ? picture.Height() : picture.Width(), across ? picture.Width() : picture.Height(),
                                            options.fit);
        picture.SetMetadata(metadata.ForJpeg(size.width, size.height));
    };
    Handing handing(sink, attach);
    PicturePtr picture;
    try {
        picture = format == PictureFormat::kPng    ? DecodePng(file.get(), path, handing, PngReader::kFastest, options)
                  : format == PictureFormat::kTiff ? DecodeTiff(file.get(), path, handing, options, page)
                                                   : DecodeBmp(file.get(), path, head, handing, options);
    } catch (const Error&) {
        // A file cut short or rewritten while it was read looks damaged; say what happened.
        check_unchanged(file.get(), path, info, lease);
        throw;
    }
    handing.Done(picture);
    check_unchanged(file.get(), path, info, lease);
    if (turn != 1) {
        PicturePtr turned = TurnedUpright(*picture, turn);
        turned->SetMetadata(picture->Metadata());
        return turned;
    }
    return picture;
}

} // namespace

int PagesOfFile(const std::string& path)
{
    FileDescriptor file(OpenToRead(path.c_str(), O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    std::array<char, 8> start{};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::pread(file.get(), start.data(), start.size(), 0) != static_cast<ssize_t>(start.size()) ||
        FormatOfStart({start.data(), start.size()}) != PictureFormat::kTiff)
        return 1;
    try {
        return static_cast<int>(std::max<std::size_t>(1, TiffPages(file.get(), path).size()));
    } catch (const Error&) {
        return 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

PicturePtr DecodePictureFile(const std::string& path, const DecodeOptions& options)
{
    WholePictureSink whole;
    return DecodePictureFile(path, whole, options);
}

PicturePtr DecodePictureFile(const std::string& path, RowSink& sink, const DecodeOptions& options)
{
    // Every failure names the file: the picture's own errors and running out of memory too.
    try {
        return decode_file(path, sink, options);
    } catch (const OpenError&) {
        throw;
    } catch (const Error& e) {
        throw OpenError(path, e.Detail());
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError(FailureOf::kOpen, path, OpenHeadlineOf(path),
                               Tr("There is not enough free memory to open it now; close other programs and try again."));
    }
}

} // namespace engine
