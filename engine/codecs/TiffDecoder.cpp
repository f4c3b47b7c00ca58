// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffDecoder.h"

#include "engine/Resources.h"
#include "engine/codecs/Limits.h"
#include "engine/PictureArrival.h"
#include "engine/codecs/TiffColourManaged.h"
#include "engine/codecs/TiffTags.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fw {
namespace {

struct TiffClose {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};

// libtiff reports through process-wide handlers; the program says what went wrong itself.
void silence_libtiff()
{
    static const bool silenced = (TIFFSetErrorHandler(nullptr), TIFFSetWarningHandler(nullptr), true);
    (void)silenced;
}

// libtiff hands pixels over as R, G, B, A bytes, premultiplied except for grey pictures.
std::uint32_t to_native(std::uint32_t abgr, bool premultiply)
{
    const std::uint32_t a = abgr >> 24, r = abgr & 0xFF, g = abgr >> 8 & 0xFF, b = abgr >> 16 & 0xFF;
    if (premultiply)
        return PremultipliedPixel(r, g, b, a);
    return a << 24 | std::min(r, a) << 16 | std::min(g, a) << 8 | std::min(b, a);
}

// The open file as libtiff reads it: with pread and an offset of its own, so that several readers
// can share one descriptor; never mapped, so that a file that shrinks while it is read cannot
// bring the program down. A view of a page after the first shows libtiff a header that points at
// the page's directory, which is then the first that libtiff reads: it goes there straight, not
// through every directory before it.
struct FileView {
    explicit FileView(int file, std::uint64_t first_directory = 0) : fd(file)
    {
        if (first_directory == 0)
            return;
        const ssize_t read = ::pread(fd, header.data(), header.size(), 0);
        const bool big_endian = header[0] == 'M', big_tiff = header[big_endian ? 3 : 2] == 43;
        const std::size_t at = big_tiff ? 8 : 4, bytes = big_tiff ? 8 : 4;
        for (std::size_t i = 0; i < bytes; ++i)
            header[at + (big_endian ? bytes - 1 - i : i)] = static_cast<std::uint8_t>(first_directory >> (8 * i));
        header_bytes = at + bytes;
        shown = read >= static_cast<ssize_t>(header_bytes);
    }

    int fd;
    bool coded_data_damaged = false; // see TiffCodedDataDamaged
    toff_t offset = 0;
    std::array<std::uint8_t, 16> header{};
    std::size_t header_bytes = 0; // of the header shown in place of the file's own
    bool shown = true;            // false when the file has no header to show in its place
};

tmsize_t view_read(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* view = static_cast<FileView*>(handle);
    ssize_t n;
    do
        n = ::pread(view->fd, buffer, static_cast<std::size_t>(size), static_cast<off_t>(view->offset));
    while (n < 0 && errno == EINTR);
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

// The file open through the view, at the directory it shows first.
std::unique_ptr<TIFF, TiffClose> open_view(FileView& view, const std::string& path)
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


Tags read_tags(TIFF* tiff)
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
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &tags.extra_count, &tags.extra_types);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &tags.rows_per_strip);
    return tags;
}

void keep_profile(TIFF* tiff, Picture& picture)
{
    std::uint32_t size = 0;
    void* profile = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &profile) && profile && size > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(profile);
        picture.SetIccProfile({bytes, bytes + size});
    }
}

// Sets a JPEG-compressed picture stored as YCbCr to be decoded as RGB (libtiff's JPEG codec
// converts it, as its whole-picture reader has it do).
void decode_ycbcr_as_rgb(TIFF* reader, const Tags& tags)
{
    if (tags.compression == COMPRESSION_JPEG && tags.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(reader, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
}

// The common kinds of TIFF — 8-bit RGB, grey or palette and 16-bit RGB or grey, with or without
// alpha, in strips or tiles, stored pixel by pixel, upright, compressed in any way but old-style
// JPEG (JPEG-compressed YCbCr decoded as RGB) — are decoded band by band (a strip, or a row of
// tiles) straight into the picture, handed on to the arrival, if any, band after band from the
// top: large ones on two cores at once (a second reader, its view of the file at
// `first_directory` as the first reader's is, decodes every other band into buffers of its own),
// but uncompressed ones, which arrive band after band. Nothing when the file is of another kind.
PicturePtr decode_strips(TIFF* tiff, int fd, const std::string& path, std::uint64_t first_directory, const Tags& tags,
                         Picture::Commit commit, PictureArrival* arrival)
{
    const bool tiled = TIFFIsTiled(tiff);
    std::uint32_t tile_width = 0, tile_length = 0;
    if (tiled && (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width) || !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length) ||
                  tile_width == 0))
        return nullptr;
    // A band: a strip, or a row of tiles.
    const std::uint32_t width = tags.width, height = tags.height, rows_per_strip = tiled ? tile_length : tags.rows_per_strip;
    const std::uint16_t samples = tags.samples, compression = tags.compression;
    const bool ycbcr = compression == COMPRESSION_JPEG && tags.photometric == PHOTOMETRIC_YCBCR && tags.samples == 3;
    // RGB, grey (black or white at zero) and palette pictures, with an alpha sample after the colour.
    const bool rgb = tags.photometric == PHOTOMETRIC_RGB || ycbcr;
    const bool grey = tags.photometric == PHOTOMETRIC_MINISBLACK || tags.photometric == PHOTOMETRIC_MINISWHITE;
    const bool palette = tags.photometric == PHOTOMETRIC_PALETTE;
    const int colour_samples = rgb ? 3 : 1;
    const bool alpha = !palette && samples == colour_samples + 1 && tags.extra_count == 1 &&
                       (tags.extra_types[0] == EXTRASAMPLE_ASSOCALPHA || tags.extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    // Sixteen-bit RGB and grey samples are taken to eight bits, rounded, as each row is read.
    const bool sixteen = tags.bits == 16 && !palette;
    if ((tags.bits != 8 && !sixteen) || !tags.photometric_given || !(rgb || grey || palette) ||
        tags.planar != PLANARCONFIG_CONTIG || tags.orientation != ORIENTATION_TOPLEFT || compression == COMPRESSION_OJPEG ||
        (compression == COMPRESSION_JPEG && sixteen) || (!(samples == colour_samples && tags.extra_count == 0) && !alpha) ||
        rows_per_strip == 0)
        return nullptr;
    const std::size_t pixel_bytes = std::size_t{samples} * (sixteen ? 2 : 1);
    // A tile's decoded bytes; a file whose tiles are far larger than any picture needs is left
    // to libtiff's own reader.
    const std::uint64_t tile_bytes = std::uint64_t{tile_width} * tile_length * pixel_bytes;
    if (tile_bytes > (std::uint64_t{1} << 28))
        return nullptr;
    decode_ycbcr_as_rgb(tiff, tags);
    const bool premultiply = alpha && tags.extra_types[0] == EXTRASAMPLE_UNASSALPHA;
    // A palette's colours, as words; its 16-bit entries taken to 8 bits, but those of old files
    // that wrote 8-bit entries (every one below 256), as libtiff takes them too.
    std::array<std::uint32_t, 256> colours{};
    if (palette) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
            return nullptr;
        bool wide_entries = false;
        for (std::size_t i = 0; i < 256; ++i)
            wide_entries = wide_entries || red[i] >= 256 || green[i] >= 256 || blue[i] >= 256;
        const int shift = wide_entries ? 8 : 0;
        for (std::size_t i = 0; i < 256; ++i)
            colours[i] = 0xFF000000u | std::uint32_t{static_cast<std::uint8_t>(red[i] >> shift)} << 16 |
                         std::uint32_t{static_cast<std::uint8_t>(green[i] >> shift)} << 8 | static_cast<std::uint8_t>(blue[i] >> shift);
    }
    const std::uint8_t invert = tags.photometric == PHOTOMETRIC_MINISWHITE ? 0xFF : 0;
    const std::uint32_t across = tiled ? static_cast<std::uint32_t>((std::uint64_t{width} + tile_width - 1) / tile_width) : 1;
    const std::uint32_t strips = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    if (std::uint64_t{strips} / across * rows_per_strip < height)
        throw OpenError::Damaged(path, "TIFF: fewer strips or tiles than the picture's rows need");

    auto picture = NewArrivingPicture(arrival, width, height, std::min(rows_per_strip, height), commit);
    // A reader of the arriving rows needs the profile from the first row on.
    keep_profile(tiff, *picture);
    if (grey || (palette && std::all_of(colours.begin(), colours.end(), IsGreyPixel)))
        picture->SetGreyThroughout();
    if (arrival)
        arrival->Started(picture);
    const std::size_t row_samples = std::size_t{width} * samples;
    const std::size_t row_bytes = row_samples * (sixteen ? 2 : 1);
    const std::size_t strip_bytes = row_bytes * std::min(rows_per_strip, height);
    const std::uint32_t used = static_cast<std::uint32_t>((std::uint64_t{height} + rows_per_strip - 1) / rows_per_strip);
    auto rows_of = [&](std::uint32_t strip) { return std::min(rows_per_strip, height - strip * rows_per_strip); };
    // Decoded bytes, `rows` rows `stride` bytes apart, of `columns` pixels each, as the picture's
    // words, into the rows `out` gives.
    auto convert = [&](const std::uint8_t* bytes, std::uint32_t rows, std::size_t stride, std::size_t columns, auto&& out) {
        const std::size_t samples_across = columns * samples;
        std::vector<std::uint8_t> narrowed(sixteen ? samples_across : 0);
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* in = bytes + r * stride;
            if (sixteen) {
                // libtiff gives the samples in this machine's byte order.
                for (std::size_t i = 0; i < samples_across; ++i) {
                    std::uint16_t sample;
                    std::memcpy(&sample, in + 2 * i, 2);
                    narrowed[i] = static_cast<std::uint8_t>((sample + 128u) / 257u);
                }
                in = narrowed.data();
            }
            std::uint32_t* to = out(r);
            if (palette) {
                for (std::size_t x = 0; x < columns; ++x)
                    to[x] = colours[in[x]];
            } else if (grey && !alpha) {
                for (std::size_t x = 0; x < columns; ++x) {
                    const std::uint32_t v = in[x] ^ invert;
                    to[x] = 0xFF000000u | v << 16 | v << 8 | v;
                }
            } else if (grey) {
                for (std::size_t x = 0; x < columns; ++x, in += 2) {
                    const std::uint32_t v = in[0] ^ invert;
                    to[x] = to_native(std::uint32_t{in[1]} << 24 | v << 16 | v << 8 | v, premultiply);
                }
            } else if (!alpha) {
                for (std::size_t x = 0; x < columns; ++x, in += 3)
                    to[x] = 0xFF000000u | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
            } else {
                for (std::size_t x = 0; x < columns; ++x, in += 4)
                    to[x] = to_native(std::uint32_t{in[3]} << 24 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0],
                                      premultiply);
            }
        }
    };
    const auto damaged = [&] { return OpenError::Damaged(path, "TIFF: a strip or tile does not decode whole"); };

    // Reading an uncompressed strip costs about what encoding it does: a reader of the rows as
    // they arrive gains more than a second decoding core would. Compressed ones, and any when no
    // reader waits for the rows, are read on two cores, every other strip by a second reader;
    // JPEG-compressed ones, whose decoding costs several times their encoding, on up to four.
    constexpr std::uint64_t kPixelsForTwoCores = 1 << 20;
    constexpr std::uint32_t kMostReaders = 4;
    const bool in_order = arrival && arrival->ReaderTakesRowsInOrder();
    const std::uint32_t cores = UsableCores();
    // The work goes in units: strips, or tiles from left to right along each row of tiles.
    const std::uint64_t units = std::uint64_t{used} * across;
    const bool two = (compression != COMPRESSION_NONE || !in_order) && units > 1 &&
                     std::uint64_t{width} * height >= kPixelsForTwoCores && cores > 1;
    const std::uint32_t readers = compression == COMPRESSION_JPEG ? std::min(kMostReaders, cores) : 2;
    // (Fewer, where fewer threads can be had: see below.)
    std::uint32_t step = !two ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(readers, units));
    // Reader i decodes the units numbered i, i + step, ...; the units each has done, and so the
    // rows that are final: those of the bands whose units are done, from the top up to the first
    // unit that a reader has still to do.
    std::array<std::atomic<std::uint64_t>, kMostReaders> done{};
    auto final_rows = [&] {
        std::uint64_t units_done = units;
        for (std::uint32_t i = 0; i < step; ++i)
            units_done = std::min<std::uint64_t>(units_done, std::uint64_t{step} * done[i] + i);
        return static_cast<std::int64_t>(std::min<std::uint64_t>(units_done / across * rows_per_strip, height));
    };
    // Decodes the reader's units from `first` on, each into the picture once the reader of the
    // rows has made room for them; false at the first that cannot be read.
    auto decode = [&](TIFF* reader, std::uint32_t first) {
        std::vector<std::uint8_t> bytes(tiled ? static_cast<std::size_t>(tile_bytes) : strip_bytes);
        for (std::uint64_t unit = first; unit < units; unit += step) {
            const auto strip = static_cast<std::uint32_t>(unit / across);
            const std::uint32_t top = strip * rows_per_strip, rows = rows_of(strip);
            const std::uint32_t x = static_cast<std::uint32_t>(unit % across) * tile_width;
            if (tiled) {
                const ttile_t number = TIFFComputeTile(reader, x, top, 0, 0);
                if (TIFFReadEncodedTile(reader, number, bytes.data(), static_cast<tmsize_t>(tile_bytes)) != static_cast<tmsize_t>(tile_bytes))
                    return false;
            } else {
                const auto wanted = static_cast<tmsize_t>(row_bytes * rows);
                if (TIFFReadEncodedStrip(reader, strip, bytes.data(), wanted) != wanted)
                    return false;
            }
            if (TiffCodedDataDamaged(reader))
                return false;
            if (arrival)
                arrival->NextRows(final_rows(), top + rows);
            const std::size_t stride = tiled ? std::size_t{tile_width} * pixel_bytes : row_bytes;
            convert(bytes.data(), rows, stride, tiled ? std::min(tile_width, width - x) : width,
                    [&](std::uint32_t r) { return picture->Row(top + r) + x; });
            ++done[first];
            // Handed on at once: the next unit may take a while to decode.
            if (arrival)
                arrival->RowsFinal(final_rows());
        }
        return true;
    };
    if (!two) {
        if (!decode(tiff, 0))
            throw damaged();
        return picture;
    }

    // On several cores, each further reader has its own libtiff state on the same file and a
    // thread of its own. Each reader writes its own strips into the picture, and hands on the rows
    // final whenever it goes on to another strip. One that fails abandons the rows, so that the
    // others do not wait for room that will never come.
    struct Helper {
        std::unique_ptr<FileView> view;
        std::unique_ptr<TIFF, TiffClose> tiff;
    };
    std::vector<Helper> helpers(step - 1);
    for (Helper& helper : helpers) {
        helper.view = std::make_unique<FileView>(fd, first_directory);
        helper.tiff = open_view(*helper.view, path);
        decode_ycbcr_as_rgb(helper.tiff.get(), tags);
    }
    enum class Outcome { kRead, kDamaged, kStopped };
    // One reader's outcome; a damaged one abandons the rows.
    auto read_share = [&](TIFF* reader, std::uint32_t first) {
        Outcome outcome = Outcome::kStopped;
        try {
            outcome = decode(reader, first) ? Outcome::kRead : Outcome::kDamaged;
        } catch (const DecodeCancelled&) {
            // stopped: another reader, or the reader of the rows, says why
        }
        if (outcome == Outcome::kDamaged && arrival)
            arrival->Abandon();
        return outcome;
    };
    std::vector<Outcome> outcomes(step, Outcome::kStopped);
    std::vector<std::exception_ptr> failures(step);
    // The readers start once it is known how many threads could be had (a limit on processes may
    // give none), and share the units among as many.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool started = false;
    std::vector<std::thread> threads;
    for (std::uint32_t i = 1; i < step; ++i) {
        try {
            threads.emplace_back([&, i] {
                {
                    std::unique_lock lock(gate_mutex);
                    gate.wait(lock, [&] { return started; });
                }
                try {
                    outcomes[i] = read_share(helpers[i - 1].tiff.get(), i);
                } catch (...) {
                    failures[i] = std::current_exception();
                    if (arrival)
                        arrival->Abandon();
                }
            });
        } catch (const std::system_error&) {
            break; // no thread to be had: fewer readers
        }
    }
    {
        const std::lock_guard lock(gate_mutex);
        step = static_cast<std::uint32_t>(threads.size()) + 1;
        outcomes.resize(step);
        failures.resize(step);
        started = true;
    }
    gate.notify_all();
    try {
        outcomes[0] = read_share(tiff, 0);
    } catch (...) {
        failures[0] = std::current_exception();
        if (arrival)
            arrival->Abandon();
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    if (std::find(outcomes.begin(), outcomes.end(), Outcome::kDamaged) != outcomes.end())
        throw damaged();
    if (std::find(outcomes.begin(), outcomes.end(), Outcome::kStopped) != outcomes.end())
        throw DecodeCancelled(); // the reader of the rows has cancelled
    return picture;
}

// How far the pixel data of a picture this wide can expand, by its compression.
std::uint64_t expansion_of(std::uint16_t compression, std::uint32_t width)
{
    switch (compression) {
    case COMPRESSION_NONE: return Expansion::kNone;
    case COMPRESSION_PACKBITS: return Expansion::kPackBits;
    case COMPRESSION_LZW: return Expansion::kLzw;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return std::max<std::uint64_t>(Expansion::kFax, width);
    default: return Expansion::kDeflate;
    }
}

} // namespace

bool TiffCodedDataDamaged(TIFF* tiff) { return static_cast<FileView*>(TIFFClientdata(tiff))->coded_data_damaged; }

namespace {

// The pages of the files counted last, each with the file's identity as it was then: converting
// each page of a file asks for its pages once a page, and counting them reads every directory.
class PagesCounted {
public:
    std::optional<std::vector<TiffPage>> Find(const struct stat& file)
    {
        const std::lock_guard lock(m_mutex);
        for (const auto& counted : m_files)
            if (same_file(counted.file, file))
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
    static bool same_file(const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
               a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }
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
    silence_libtiff();
    FileView view(fd);
    const auto tiff = open_view(view, path);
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

PicturePtr DecodeTiff(int fd, const std::string& path, PictureArrival* arrival, const DecodeOptions& options,
                      const TiffPage& page)
{
    silence_libtiff();
    const std::uint64_t first_directory = page.directory > 0 ? page.offset : 0;
    FileView view(fd, first_directory);
    const auto tiff = open_view(view, path);
    const Tags tags = read_tags(tiff.get());
    const std::uint32_t width = tags.width, height = tags.height;
    const auto commit =
        CheckDeclaredSize(path, width, height, std::int64_t{tags.bits} * tags.samples, FileSize(fd), expansion_of(tags.compression, width), options);
    PicturePtr picture = decode_strips(tiff.get(), fd, path, first_directory, tags, commit, arrival);
    if (picture)
        return picture;
    const auto another_reader = [&]() -> std::shared_ptr<TIFF> {
        auto second_view = std::make_shared<FileView>(fd, first_directory);
        auto second = open_view(*second_view, path);
        return {second.release(), [second_view](TIFF* reader) { TIFFClose(reader); }};
    };
    if ((picture = DecodeTiffColourManaged(tiff.get(), path, tags, commit, arrival, another_reader)))
        return picture;
    char reason[1024] = "";
    if (!TIFFRGBAImageOK(tiff.get(), reason))
        throw OpenError(path, Format(Tr("The TIFF picture is of a kind this program cannot read ({0})."), {reason}));

    auto raster = NewWholePicture(arrival, width, height, commit);
    auto* pixels = reinterpret_cast<std::uint32_t*>(raster->Data());
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, pixels, ORIENTATION_TOPLEFT, 1) || TiffCodedDataDamaged(tiff.get()))
        throw OpenError::Damaged(path, "TIFF: libtiff's reader of whole pictures fails");

    // libtiff premultiplies the unassociated alpha of colour pictures but not that of grey ones;
    // associated alpha is premultiplied in the file already.
    const bool grey = tags.photometric == PHOTOMETRIC_MINISBLACK || tags.photometric == PHOTOMETRIC_MINISWHITE;
    const bool straight_alpha = grey && tags.extra_count > 0 && tags.extra_types[0] == EXTRASAMPLE_UNASSALPHA;
    const std::size_t count = std::size_t{width} * height;
    for (std::size_t i = 0; i < count; ++i)
        pixels[i] = to_native(pixels[i], straight_alpha);

    // libtiff has already flipped rows and columns; orientations 5 to 8 also exchange the axes,
    // which is a transposition (5) of what it flipped, or one about the other diagonal (7).
    picture = raster;
    if (tags.orientation >= ORIENTATION_LEFTTOP && tags.orientation <= ORIENTATION_LEFTBOT) {
        const bool anti = tags.orientation == ORIENTATION_RIGHTTOP || tags.orientation == ORIENTATION_LEFTBOT;
        picture = TurnedUpright(pixels, width, height, anti ? ORIENTATION_RIGHTBOT : ORIENTATION_LEFTTOP);
    }
    keep_profile(tiff.get(), *picture);
    return picture;
}

} // namespace fw
