// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffDecoder.h"

#include "engine/OrderedWork.h"
#include "engine/Resources.h"
#include "engine/codecs/Limits.h"
#include "engine/PictureArrival.h"
#include "engine/codecs/TiffColourManaged.h"
#include "engine/codecs/TiffTags.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/stat.h>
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

// The kinds of TIFF read band by band (see decode_strips), and how their samples become the
// picture's words.
class SampleKind {
public:
    // Nothing when the file is of another kind.
    static std::optional<SampleKind> Of(TIFF* tiff, const Tags& tags)
    {
        SampleKind kind;
        const bool ycbcr = tags.compression == COMPRESSION_JPEG && tags.photometric == PHOTOMETRIC_YCBCR && tags.samples == 3;
        // RGB, grey (black or white at zero) and palette pictures, with an alpha sample after the colour.
        const bool rgb = tags.photometric == PHOTOMETRIC_RGB || ycbcr;
        kind.m_grey = tags.photometric == PHOTOMETRIC_MINISBLACK || tags.photometric == PHOTOMETRIC_MINISWHITE;
        kind.m_palette = tags.photometric == PHOTOMETRIC_PALETTE;
        const int colour_samples = rgb ? 3 : 1;
        kind.m_alpha = !kind.m_palette && tags.samples == colour_samples + 1 && tags.extra_count == 1 &&
                       (tags.extra_types[0] == EXTRASAMPLE_ASSOCALPHA || tags.extra_types[0] == EXTRASAMPLE_UNASSALPHA);
        // Sixteen-bit RGB and grey samples are taken to eight bits, rounded, as each row is read.
        kind.m_sixteen = tags.bits == 16 && !kind.m_palette;
        if ((tags.bits != 8 && !kind.m_sixteen) || !tags.photometric_given || !(rgb || kind.m_grey || kind.m_palette) ||
            tags.planar != PLANARCONFIG_CONTIG || tags.orientation != ORIENTATION_TOPLEFT || tags.compression == COMPRESSION_OJPEG ||
            (tags.compression == COMPRESSION_JPEG && kind.m_sixteen) ||
            (!(tags.samples == colour_samples && tags.extra_count == 0) && !kind.m_alpha))
            return std::nullopt;
        kind.m_samples = tags.samples;
        kind.m_premultiply = kind.m_alpha && tags.extra_types[0] == EXTRASAMPLE_UNASSALPHA;
        kind.m_invert = tags.photometric == PHOTOMETRIC_MINISWHITE ? 0xFF : 0;
        if (kind.m_palette && !kind.read_palette(tiff))
            return std::nullopt;
        return kind;
    }

    std::size_t PixelBytes() const { return std::size_t{m_samples} * (m_sixteen ? 2 : 1); }
    bool GreyThroughout() const { return m_grey || (m_palette && std::all_of(m_colours.begin(), m_colours.end(), IsGreyPixel)); }

    // Decoded bytes, `rows` rows `stride` bytes apart, of `columns` pixels each, as the picture's
    // words, into the rows `out` gives.
    template <class Out>
    void Convert(const std::uint8_t* bytes, std::uint32_t rows, std::size_t stride, std::size_t columns, Out&& out) const
    {
        const std::size_t samples_across = columns * m_samples;
        std::vector<std::uint8_t> narrowed(m_sixteen ? samples_across : 0);
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* in = bytes + r * stride;
            if (m_sixteen) {
                // libtiff gives the samples in this machine's byte order.
                for (std::size_t i = 0; i < samples_across; ++i) {
                    std::uint16_t sample;
                    std::memcpy(&sample, in + 2 * i, 2);
                    narrowed[i] = static_cast<std::uint8_t>((sample + 128u) / 257u);
                }
                in = narrowed.data();
            }
            std::uint32_t* to = out(r);
            if (m_palette) {
                for (std::size_t x = 0; x < columns; ++x)
                    to[x] = m_colours[in[x]];
            } else if (m_grey && !m_alpha) {
                for (std::size_t x = 0; x < columns; ++x) {
                    const std::uint32_t v = in[x] ^ m_invert;
                    to[x] = 0xFF000000u | v << 16 | v << 8 | v;
                }
            } else if (m_grey) {
                for (std::size_t x = 0; x < columns; ++x, in += 2) {
                    const std::uint32_t v = in[0] ^ m_invert;
                    to[x] = to_native(std::uint32_t{in[1]} << 24 | v << 16 | v << 8 | v, m_premultiply);
                }
            } else if (!m_alpha) {
                for (std::size_t x = 0; x < columns; ++x, in += 3)
                    to[x] = 0xFF000000u | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
            } else {
                for (std::size_t x = 0; x < columns; ++x, in += 4)
                    to[x] = to_native(std::uint32_t{in[3]} << 24 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0],
                                      m_premultiply);
            }
        }
    }

private:
    // A palette's colours, as words; its 16-bit entries taken to 8 bits, but those of old files
    // that wrote 8-bit entries (every one below 256), as libtiff takes them too.
    bool read_palette(TIFF* tiff)
    {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
            return false;
        bool wide_entries = false;
        for (std::size_t i = 0; i < 256; ++i)
            wide_entries = wide_entries || red[i] >= 256 || green[i] >= 256 || blue[i] >= 256;
        const int shift = wide_entries ? 8 : 0;
        for (std::size_t i = 0; i < 256; ++i)
            m_colours[i] = 0xFF000000u | std::uint32_t{static_cast<std::uint8_t>(red[i] >> shift)} << 16 |
                           std::uint32_t{static_cast<std::uint8_t>(green[i] >> shift)} << 8 | static_cast<std::uint8_t>(blue[i] >> shift);
        return true;
    }

    std::uint16_t m_samples = 1;
    bool m_grey = false, m_palette = false, m_alpha = false, m_sixteen = false, m_premultiply = false;
    std::uint8_t m_invert = 0;
    std::array<std::uint32_t, 256> m_colours{};
};

// How the picture is cut into bands, a strip or a row of tiles each, and the bands into units of
// work: strips, or tiles from left to right along each row of tiles.
struct Bands {
    bool tiled = false;
    std::uint32_t width = 0, height = 0, tile_width = 0, rows_per_strip = 0;
    std::uint32_t across = 1;          // units a band
    std::uint64_t units = 0;           // units in the picture
    std::size_t row_bytes = 0;         // a decoded row's
    std::uint64_t unit_bytes = 0;      // a decoded tile's, or strip's

    // Nothing when the file is of a layout left to libtiff's own reader.
    static std::optional<Bands> Of(TIFF* tiff, const Tags& tags, std::size_t pixel_bytes)
    {
        Bands bands;
        bands.tiled = TIFFIsTiled(tiff);
        std::uint32_t tile_length = 0;
        if (bands.tiled && (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &bands.tile_width) ||
                            !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length) || bands.tile_width == 0))
            return std::nullopt;
        bands.width = tags.width;
        bands.height = tags.height;
        bands.rows_per_strip = bands.tiled ? tile_length : tags.rows_per_strip;
        // A tile's decoded bytes; a file whose tiles are far larger than any picture needs is
        // left to libtiff's own reader.
        const std::uint64_t tile_bytes = std::uint64_t{bands.tile_width} * tile_length * pixel_bytes;
        if (bands.rows_per_strip == 0 || tile_bytes > (std::uint64_t{1} << 28))
            return std::nullopt;
        bands.row_bytes = std::size_t{bands.width} * pixel_bytes;
        bands.unit_bytes = bands.tiled ? tile_bytes : bands.row_bytes * std::min(bands.rows_per_strip, bands.height);
        bands.across = bands.tiled ? static_cast<std::uint32_t>((std::uint64_t{bands.width} + bands.tile_width - 1) / bands.tile_width) : 1;
        const std::uint32_t used = static_cast<std::uint32_t>((std::uint64_t{bands.height} + bands.rows_per_strip - 1) / bands.rows_per_strip);
        bands.units = std::uint64_t{used} * bands.across;
        return bands;
    }

    std::uint32_t RowsOf(std::uint32_t strip) const { return std::min(rows_per_strip, height - strip * rows_per_strip); }
};

// The bands read into the picture by several readers, each with its own libtiff state on the
// file (see OrderedWork): a reader decodes the next unit into a buffer of its own; in the units'
// order, each is written into the picture once the reader of the rows has made room, and the rows
// of each band then done are handed on.
class BandReading {
public:
    static constexpr std::uint32_t kMostReaders = 4;

    BandReading(const Bands& bands, const SampleKind& kind, Picture& picture, PictureArrival* arrival)
        : m_bands(bands), m_kind(kind), m_picture(picture), m_arrival(arrival) {}

    // Reads every unit on `readers`; throws OpenError when one is damaged.
    void Read(const std::vector<TIFF*>& readers, const std::string& path)
    {
        const Bands& b = m_bands;
        std::vector<std::vector<std::uint8_t>> bytes(OrderedWork::Slots(readers.size()));
        OrderedWork::Run(b.units, readers.size(), [&](std::size_t reader, std::size_t slot, std::uint64_t unit) {
            bytes[slot].resize(static_cast<std::size_t>(b.unit_bytes));
            if (!decode(readers[reader], unit, bytes[slot].data()))
                throw OpenError::Damaged(path, "TIFF: a strip or tile does not decode whole");
        }, [&](std::size_t slot, std::uint64_t unit) { hand_on(unit, bytes[slot].data()); });
    }

private:
    // The unit's decoded samples into `bytes`; false when it does not decode whole.
    bool decode(TIFF* reader, std::uint64_t unit, std::uint8_t* bytes) const
    {
        const Bands& b = m_bands;
        const auto strip = static_cast<std::uint32_t>(unit / b.across);
        if (b.tiled) {
            const std::uint32_t x = static_cast<std::uint32_t>(unit % b.across) * b.tile_width;
            const ttile_t number = TIFFComputeTile(reader, x, strip * b.rows_per_strip, 0, 0);
            const auto wanted = static_cast<tmsize_t>(b.unit_bytes);
            if (TIFFReadEncodedTile(reader, number, bytes, wanted) != wanted)
                return false;
        } else {
            const auto wanted = static_cast<tmsize_t>(b.row_bytes * b.RowsOf(strip));
            if (TIFFReadEncodedStrip(reader, strip, bytes, wanted) != wanted)
                return false;
        }
        return !TiffCodedDataDamaged(reader);
    }

    // The unit's samples into its place in the picture; the band's rows handed on with its last unit.
    void hand_on(std::uint64_t unit, const std::uint8_t* bytes)
    {
        const Bands& b = m_bands;
        const auto strip = static_cast<std::uint32_t>(unit / b.across);
        const std::uint32_t top = strip * b.rows_per_strip, rows = b.RowsOf(strip);
        const std::uint32_t x = static_cast<std::uint32_t>(unit % b.across) * b.tile_width;
        if (m_arrival)
            m_arrival->NextRows(top, top + rows);
        const std::size_t stride = b.tiled ? std::size_t{b.tile_width} * m_kind.PixelBytes() : b.row_bytes;
        m_kind.Convert(bytes, rows, stride, b.tiled ? std::min(b.tile_width, b.width - x) : b.width,
                       [&](std::uint32_t r) { return m_picture.Row(top + r) + x; });
        if (m_arrival && unit % b.across == b.across - 1)
            m_arrival->RowsFinal(top + rows);
    }

    const Bands& m_bands;
    const SampleKind& m_kind;
    Picture& m_picture;
    PictureArrival* m_arrival;
};

// The common kinds of TIFF — 8-bit RGB, grey or palette and 16-bit RGB or grey, with or without
// alpha, in strips or tiles, stored pixel by pixel, upright, compressed in any way but old-style
// JPEG (JPEG-compressed YCbCr decoded as RGB) — are decoded band by band (a strip, or a row of
// tiles) into the picture, handed on to the arrival, if any, band after band from the top: large
// ones by several readers at once (see BandReading), but uncompressed ones that arrive band after
// band. Nothing when the file is of another kind.
PicturePtr decode_strips(TIFF* tiff, int fd, const std::string& path, std::uint64_t first_directory, const Tags& tags,
                         Picture::Commit commit, PictureArrival* arrival)
{
    const std::optional<SampleKind> kind = SampleKind::Of(tiff, tags);
    const std::optional<Bands> bands = kind ? Bands::Of(tiff, tags, kind->PixelBytes()) : std::nullopt;
    if (!bands)
        return nullptr;
    decode_ycbcr_as_rgb(tiff, tags);
    const std::uint32_t strips = bands->tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    if (std::uint64_t{strips} / bands->across * bands->rows_per_strip < bands->height)
        throw OpenError::Damaged(path, "TIFF: fewer strips or tiles than the picture's rows need");

    auto picture = NewArrivingPicture(arrival, bands->width, bands->height, std::min(bands->rows_per_strip, bands->height), commit);
    // A reader of the arriving rows needs the profile from the first row on.
    keep_profile(tiff, *picture);
    if (kind->GreyThroughout())
        picture->SetGreyThroughout();
    if (arrival)
        arrival->Started(picture);

    // Reading an uncompressed strip costs about what encoding it does: a reader of the rows as
    // they arrive gains more than a second decoding core would. Compressed ones, and any when no
    // reader waits for the rows, are read on two cores, every other strip by a second reader;
    // JPEG-compressed ones, whose decoding costs several times their encoding, on up to four.
    constexpr std::uint64_t kPixelsForTwoCores = 1 << 20;
    const bool in_order = arrival && arrival->ReaderTakesRowsInOrder();
    const std::uint32_t cores = UsableCores();
    const bool two = (tags.compression != COMPRESSION_NONE || !in_order) && bands->units > 1 &&
                     std::uint64_t{bands->width} * bands->height >= kPixelsForTwoCores && cores > 1;
    const std::uint32_t readers = tags.compression == COMPRESSION_JPEG ? std::min(BandReading::kMostReaders, cores) : 2;
    const std::uint32_t count = !two ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(readers, bands->units));
    // Each further reader has its own libtiff state on the same file, its view at
    // `first_directory` as the first reader's is.
    struct Helper {
        std::unique_ptr<FileView> view;
        std::unique_ptr<TIFF, TiffClose> tiff;
    };
    std::vector<Helper> helpers(count - 1);
    std::vector<TIFF*> each{tiff};
    for (Helper& helper : helpers) {
        helper.view = std::make_unique<FileView>(fd, first_directory);
        helper.tiff = open_view(*helper.view, path);
        decode_ycbcr_as_rgb(helper.tiff.get(), tags);
        each.push_back(helper.tiff.get());
    }
    BandReading(*bands, *kind, *picture, arrival).Read(each, path);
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
    if ((picture = DecodeTiffColourManaged(tiff.get(), path, tags, options.cmyk_profile, commit, arrival, another_reader)))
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
