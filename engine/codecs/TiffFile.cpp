// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffFile.h"

#include "engine/codecs/OpenError.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

// These callbacks let libtiff read a TIFF through a FileView, and the rest opens such views and
// takes tags, profile and damage state from them. Each read is a pread at the view's own offset,
// which advances by what was read, so readers sharing a descriptor never move each other. For a
// later page the constructor prepares a patched header, and reads overlay it on the file's bytes.
// The view must outlive its TIFF handle, as libtiff keeps its address for the callbacks and the
// warning handler.
tmsize_t view_read(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* view = static_cast<FileView*>(handle);
    ssize_t n;
    do
        n = ::pread(view->fd, buffer, static_cast<std::size_t>(size), static_cast<off_t>(view->offset));
    while (n < 0 && errno == EINTR);
    // Only the part of the read that falls inside the patched header is replaced: with 8 header
    // bytes, a read of 100 bytes at offset 4 has its first 4 overwritten.
    if (n > 0 && view->offset < view->header_bytes) {
        const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(n), view->header_bytes - view->offset);
        std::memcpy(buffer, view->header.data() + view->offset, shown);
    }
    if (n > 0)
        view->offset += static_cast<toff_t>(n);
    return n;
}
tmsize_t view_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t view_size(thandle_t handle)
{
    struct stat info {};
    return ::fstat(static_cast<FileView*>(handle)->fd, &info) == 0 ? static_cast<toff_t>(info.st_size) : 0;
}
toff_t view_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* view = static_cast<FileView*>(handle);
    const toff_t base = whence == SEEK_CUR ? view->offset : whence == SEEK_END ? view_size(handle) : 0;
    return view->offset = base + offset;
}
int view_close(thandle_t) { return 0; }
// Zero tells libtiff that nothing was mapped, so it reads through view_read.
int view_map(thandle_t, void**, toff_t*) { return 0; }
void view_unmap(thandle_t, void*, toff_t) {}

// Warnings of one handle: libjpeg's, passed on by libtiff's JPEG codec, say that the coded data
// is corrupt (bad Huffman codes, data missing or in excess) where libtiff decodes on regardless.
int on_view_warning(TIFF*, void* user_data, const char* module, const char*, va_list)
{
    if (module && std::strcmp(module, "JPEGLib") == 0)
        static_cast<FileView*>(user_data)->coded_data_damaged = true;
    return 1; // handled: the program says what went wrong itself
}

struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

} // namespace

FileView::FileView(int file, std::uint64_t first_directory) : fd(file)
{
    if (first_directory == 0)
        return;
    const ssize_t read = ::pread(fd, header.data(), header.size(), 0);
    // The version number's low byte comes last in a big-endian file ("MM") and first in a
    // little-endian one; 43 marks BigTIFF, whose directory offset is 8 bytes at 8, not 4 bytes at
    // 4.
    const bool big_endian = header[0] == 'M', big_tiff = header[big_endian ? 3 : 2] == 43;
    const std::size_t at = big_tiff ? 8 : 4, bytes = big_tiff ? 8 : 4;
    // Written in the file's own byte order: offset 0x1234 in a classic big-endian file puts 0x34
    // at header[7] and 0x12 at header[6].
    for (std::size_t i = 0; i < bytes; ++i)
        header[at + (big_endian ? bytes - 1 - i : i)] = static_cast<std::uint8_t>(first_directory >> (8 * i));
    header_bytes = at + bytes;
    // A failed or short read clears this, and OpenTiffView then throws without calling libtiff.
    shown = read >= static_cast<ssize_t>(header_bytes);
}

TiffHandle OpenTiffView(FileView& view, const std::string& path)
{
    std::unique_ptr<TIFF, TiffClose> tiff;
    const std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options)
        throw std::bad_alloc();
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_view_warning, &view);
    if (view.shown)
        tiff.reset(TIFFClientOpenExt(path.c_str(), "rm", &view, view_read, view_write, view_seek, view_close, view_size, view_map,
                                     view_unmap, options.get()));
    if (!tiff)
        throw OpenError::Damaged(path, "TIFF: libtiff cannot read its first directory");
    return tiff;
}


void SilenceLibtiff()
{
    // The static's initialiser runs once, even when several threads decode at the same time.
    static const bool silenced = (TIFFSetErrorHandler(nullptr), TIFFSetWarningHandler(nullptr), true);
    (void)silenced;
}

Tags ReadTiffTags(TIFF* tiff)
{
    Tags tags;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &tags.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &tags.height);
    tags.photometric_given = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &tags.photometric) == 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &tags.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &tags.samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &tags.planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &tags.orientation);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &tags.compression);
    // The types array stays libtiff's memory, so these tags must not be used after the handle
    // closes.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &tags.extra_count, &tags.extra_types);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &tags.rows_per_strip);
    return tags;
}

void KeepTiffProfile(TIFF* tiff, Picture& picture)
{
    std::uint32_t size = 0;
    void* profile = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &profile) && profile && size > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(profile);
        picture.SetIccProfile({bytes, bytes + size});
    }
}

void DecodeYcbcrAsRgb(TIFF* reader, const Tags& tags)
{
    // The mode belongs to one handle, so every further reader needs this call too, before its
    // first strip or tile.
    if (tags.compression == COMPRESSION_JPEG && tags.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(reader, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
}

// Only for handles from OpenTiffView, whose client data is a FileView. The flag is never reset, so
// one corrupt unit marks all later reads through that view.
bool TiffCodedDataDamaged(TIFF* tiff) { return static_cast<FileView*>(TIFFClientdata(tiff))->coded_data_damaged; }

} // namespace engine
