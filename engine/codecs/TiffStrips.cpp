// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffStrips.h"

#include "engine/codecs/OpenError.h"
#include "engine/codecs/PngRows.h"
#include "engine/codecs/TiffFile.h"
#include "engine/codecs/TiffLzw.h"
#include "engine/core/OrderedWork.h"
#include "engine/core/Resources.h"
#include "engine/core/Rows.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace engine {
namespace {

// The kinds of TIFF read band by band (see DecodeTiffStrips), and how their samples become the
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
                    narrowed[i] = EightBitsOf(sample);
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
                    to[x] = TiffPixelToNative(std::uint32_t{in[1]} << 24 | v << 16 | v << 8 | v, m_premultiply);
                }
            } else if (!m_alpha) {
                ConvertRgbRow(in, to, columns);
            } else {
                for (std::size_t x = 0; x < columns; ++x, in += 4)
                    to[x] = TiffPixelToNative(std::uint32_t{in[3]} << 24 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0],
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

    BandReading(const Bands& bands, const SampleKind& kind, std::optional<OwnLzw> lzw, Picture& picture, RowSink& sink)
        : m_bands(bands), m_kind(kind), m_lzw(lzw), m_picture(picture), m_sink(sink) {}

    // Reads every unit on `readers`; throws OpenError when one is damaged.
    void Read(const std::vector<TIFF*>& readers, const std::string& path)
    {
        const Bands& b = m_bands;
        std::vector<std::vector<std::uint8_t>> bytes(OrderedWork::Slots(readers.size())), coded(bytes.size());
        OrderedWork::Run(b.units, readers.size(), [&](std::size_t reader, std::size_t slot, std::uint64_t unit) {
            bytes[slot].resize(static_cast<std::size_t>(b.unit_bytes));
            if (!decode(readers[reader], unit, bytes[slot].data(), coded[slot]))
                throw OpenError::Damaged(path, "TIFF: a strip or tile does not decode whole");
        }, [&](std::size_t slot, std::uint64_t unit) { hand_on(unit, bytes[slot].data()); });
    }

private:
    // The unit's decoded samples into `bytes`; false when it does not decode whole. `coded`: a
    // buffer for its LZW data, where the program decodes that itself.
    bool decode(TIFF* reader, std::uint64_t unit, std::uint8_t* bytes, std::vector<std::uint8_t>& coded) const
    {
        const Bands& b = m_bands;
        const auto strip = static_cast<std::uint32_t>(unit / b.across);
        if (b.tiled) {
            const std::uint32_t x = static_cast<std::uint32_t>(unit % b.across) * b.tile_width;
            const auto number = static_cast<std::uint32_t>(TIFFComputeTile(reader, x, strip * b.rows_per_strip, 0, 0));
            const auto wanted = static_cast<tmsize_t>(b.unit_bytes);
            if (m_lzw && m_lzw->Read(reader, number, true, bytes, b.unit_bytes, std::size_t{b.tile_width} * m_kind.PixelBytes(), coded))
                return true;
            if (TIFFReadEncodedTile(reader, number, bytes, wanted) != wanted)
                return false;
        } else {
            const auto wanted = static_cast<tmsize_t>(b.row_bytes * b.RowsOf(strip));
            if (m_lzw && m_lzw->Read(reader, strip, false, bytes, static_cast<std::size_t>(wanted), b.row_bytes, coded))
                return true;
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
        m_sink.NextRows(top, top + rows);
        const std::size_t stride = b.tiled ? std::size_t{b.tile_width} * m_kind.PixelBytes() : b.row_bytes;
        m_kind.Convert(bytes, rows, stride, b.tiled ? std::min(b.tile_width, b.width - x) : b.width,
                       [&](std::uint32_t r) { return m_picture.Row(top + r) + x; });
        if (unit % b.across == b.across - 1)
            m_sink.RowsFinal(top + rows);
    }

    const Bands& m_bands;
    const SampleKind& m_kind;
    const std::optional<OwnLzw> m_lzw;
    Picture& m_picture;
    RowSink& m_sink;
};

} // namespace

PicturePtr DecodeTiffStrips(TIFF* tiff, int fd, const std::string& path, std::uint64_t first_directory, const Tags& tags,
                         Picture::Commit commit, RowSink& sink)
{
    const std::optional<SampleKind> kind = SampleKind::Of(tiff, tags);
    const std::optional<Bands> bands = kind ? Bands::Of(tiff, tags, kind->PixelBytes()) : std::nullopt;
    if (!bands)
        return nullptr;
    DecodeYcbcrAsRgb(tiff, tags);
    const std::uint32_t strips = bands->tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    if (std::uint64_t{strips} / bands->across * bands->rows_per_strip < bands->height)
        throw OpenError::Damaged(path, "TIFF: fewer strips or tiles than the picture's rows need");

    auto picture = NewArrivingPicture(sink, bands->width, bands->height, std::min(bands->rows_per_strip, bands->height), commit);
    // A reader of the arriving rows needs the profile from the first row on.
    KeepTiffProfile(tiff, *picture);
    if (kind->GreyThroughout())
        picture->SetGreyThroughout();
    sink.Started(picture);

    // Reading an uncompressed strip costs about what encoding it does: a reader of the rows as
    // they arrive gains more than a second decoding core would. Compressed ones, and any when no
    // reader waits for the rows, are read on two cores, every other strip by a second reader;
    // JPEG-compressed ones, whose decoding costs several times their encoding, on up to four.
    constexpr std::uint64_t kPixelsForTwoCores = 1 << 20;
    const bool in_order = sink.TakesRowsInOrder();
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
        helper.tiff = OpenTiffView(*helper.view, path);
        DecodeYcbcrAsRgb(helper.tiff.get(), tags);
        each.push_back(helper.tiff.get());
    }
    BandReading(*bands, *kind, OwnLzw::For(tiff, tags), *picture, sink).Read(each, path);
    return picture;
}

} // namespace engine
