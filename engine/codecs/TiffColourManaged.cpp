// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffColourManaged.h"

#include "engine/codecs/Limits.h"
#include "engine/codecs/TiffLzw.h"
#include "engine/core/ForkJoin.h"
#include "engine/core/OrderedWork.h"
#include "engine/core/PictureFormats.h"
#include "engine/core/Resources.h"
#include "engine/core/Rows.h"
#include "engine/core/Translation.h"

#include <lcms2.h>

#include <emmintrin.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <cerrno>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace engine {
namespace {

struct ProfileClose {
    void operator()(void* profile) const noexcept { cmsCloseProfile(profile); }
};
struct TransformDelete {
    void operator()(void* transform) const noexcept { cmsDeleteTransform(transform); }
};
using ProfilePtr = std::unique_ptr<void, ProfileClose>;
// A transform shared by several converters; null for null.
std::shared_ptr<void> TransformOf(void* transform)
{
    return transform ? std::shared_ptr<void>(transform, TransformDelete()) : nullptr;
}

enum class Model { Cmyk, CieLab, IccLab };

// The picture's samples a band at a time (a strip, or a row of tiles): each sample as sixteen
// bits (eight-bit ones widened; CIELab keeps all sixteen, see lab_of), the band's rows one after
// the other, pixel by pixel.
class BandReader {
public:
    BandReader(TIFF* tiff, const std::string& path, const Tags& tags)
        : m_tiff(tiff), m_path(path), m_width(tags.width), m_height(tags.height), m_samples(tags.samples),
          m_bytes(tags.bits / 8u), m_pixel_bytes(m_samples * m_bytes), m_tiled(TIFFIsTiled(tiff)), m_lzw(OwnLzw::For(tiff, tags))
    {
        if (m_tiled) {
            TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &m_tile_width);
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &m_rows);
            const tmsize_t tile_bytes = TIFFTileSize(tiff);
            if (m_tile_width == 0 || m_rows == 0 || tile_bytes <= 0 ||
                static_cast<std::uint64_t>(tile_bytes) < std::uint64_t{m_tile_width} * m_rows * m_pixel_bytes)
                throw damaged("TIFF: its tiles are too small for their pixels");
            m_raw.resize(static_cast<std::size_t>(tile_bytes));
        } else {
            m_rows = std::min(tags.rows_per_strip ? tags.rows_per_strip : tags.height, tags.height);
            m_raw.resize(std::size_t{m_rows} * m_width * m_pixel_bytes);
        }
    }

    // How many rows a band holds (the last may hold fewer).
    std::uint32_t Rows() const noexcept { return static_cast<std::uint32_t>(std::min<std::size_t>(m_rows, m_height)); }

    // How many samples a band holds.
    std::size_t Samples() const noexcept { return std::size_t{Rows()} * m_width * m_samples; }

    // Reads the band whose first row is `top` into `band` (Samples() long).
    void Read(std::uint32_t top, std::uint16_t* band)
    {
        const std::size_t rows = std::min<std::size_t>(m_rows, m_height - top);
        if (m_tiled) {
            const auto tile_bytes = static_cast<tmsize_t>(m_raw.size());
            for (std::uint32_t x = 0; x < m_width; x += m_tile_width) {
                const auto tile = static_cast<std::uint32_t>(TIFFComputeTile(m_tiff, x, top, 0, 0));
                if (!(m_lzw && m_lzw->Read(m_tiff, tile, true, m_raw.data(), m_raw.size(), m_tile_width * m_pixel_bytes, m_coded)) &&
                    (TIFFReadEncodedTile(m_tiff, tile, m_raw.data(), tile_bytes) < 0 || TiffCodedDataDamaged(m_tiff)))
                    throw damaged("TIFF: a tile does not decode whole");
                const std::size_t columns = std::min<std::size_t>(m_tile_width, m_width - x);
                for (std::size_t r = 0; r < rows; ++r)
                    store(&m_raw[r * m_tile_width * m_pixel_bytes], band, r, x, columns);
            }
        } else {
            const auto want = static_cast<tmsize_t>(rows * m_width * m_pixel_bytes);
            const std::uint32_t strip = TIFFComputeStrip(m_tiff, top, 0);
            if (!(m_lzw && m_lzw->Read(m_tiff, strip, false, m_raw.data(), static_cast<std::size_t>(want), m_width * m_pixel_bytes, m_coded)) &&
                (TIFFReadEncodedStrip(m_tiff, strip, m_raw.data(), want) < want || TiffCodedDataDamaged(m_tiff)))
                throw damaged("TIFF: a strip does not decode whole");
            for (std::size_t r = 0; r < rows; ++r)
                store(&m_raw[r * m_width * m_pixel_bytes], band, r, 0, m_width);
        }
    }

private:
    OpenError damaged(const char* reason) const { return OpenError::Damaged(m_path, reason); }

    void store(const std::uint8_t* from, std::uint16_t* band, std::size_t row, std::size_t column, std::size_t count)
    {
        std::uint16_t* to = &band[(row * m_width + column) * m_samples];
        for (std::size_t i = 0; i < count * m_samples; ++i) {
            std::uint16_t value;
            if (m_bytes == 2)
                std::memcpy(&value, from + 2 * i, 2); // libtiff hands samples over in this machine's order
            else
                value = static_cast<std::uint16_t>(from[i] << 8 | from[i]);
            to[i] = value;
        }
    }

    TIFF* m_tiff;
    const std::string& m_path;
    const std::size_t m_width, m_height, m_samples, m_bytes, m_pixel_bytes;
    const bool m_tiled;
    std::uint32_t m_tile_width = 0, m_rows = 0;
    std::vector<std::uint8_t> m_raw;
    const std::optional<OwnLzw> m_lzw; // where the program decodes the LZW data itself
    std::vector<std::uint8_t> m_coded;  // a unit's LZW data, for it
};

// A sample of eight or sixteen bits as a number from 0 to 1.
double unit(std::uint16_t value) { return value / 65535.0; }

// CIELab samples as LittleCMS takes them. CIELab stores a* and b* signed, ICCLab with an offset
// of half the range; both store L* from 0 to 100 over the whole range.
cmsCIELab lab_of(const std::uint16_t* sample, Model model, int bits)
{
    auto signed_value = [&](std::uint16_t v) {
        if (bits == 8) {
            const int byte = v >> 8;
            return model == Model::IccLab ? byte - 128.0 : static_cast<double>(static_cast<std::int8_t>(byte));
        }
        return model == Model::IccLab ? (v - 32768) / 256.0 : static_cast<std::int16_t>(v) / 256.0;
    };
    return {unit(sample[0]) * 100.0, signed_value(sample[1]), signed_value(sample[2])};
}

// A CMYK profile from a file; nothing when it cannot be read or is of another colour space.
ProfilePtr cmyk_profile_at(const std::string& path)
{
    if (path.empty())
        return nullptr;
    ProfilePtr profile(cmsOpenProfileFromFile(path.c_str(), "r"));
    if (profile && (cmsGetColorSpace(profile.get()) != cmsSigCmykData || cmsGetDeviceClass(profile.get()) == cmsSigLinkClass))
        profile.reset();
    return profile;
}

// The embedded profile, when it describes the picture's own colour space.
ProfilePtr embedded_profile(TIFF* tiff, cmsColorSpaceSignature space)
{
    std::uint32_t size = 0;
    void* data = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) || !data || size < 128)
        return nullptr;
    ProfilePtr profile(cmsOpenProfileFromMem(data, size));
    if (profile && cmsGetColorSpace(profile.get()) != space)
        profile.reset();
    return profile;
}

// A CMYK to sRGB transform as a table: LittleCMS's colours at 17 points an ink (as many as its own
// optimised transform holds for four inks), between them interpolated in four dimensions, the
// inks of cyan, magenta and yellow in tetrahedra on the two planes of black around the pixel's.
// LittleCMS's own interpolation of four inks costs about 60 ns a pixel; this, a sixth of it:
// four pixels at a time find their nodes and order their fractions side by side, then each is
// interpolated from its nodes.
class CmykTable {
public:
    explicit CmykTable(void* transform_to_rgb16)
    {
        std::vector<std::uint16_t> inks(kNodes * 4);
        for (std::size_t node = 0; node < kNodes; ++node)
            for (std::size_t ink = 0, at = node; ink < 4; ++ink, at /= kPoints)
                inks[node * 4 + ink] = static_cast<std::uint16_t>((at % kPoints) * 65535 / (kPoints - 1));
        // The nodes' colours take LittleCMS about 30 ms of a core before the first pixel: on every
        // core there is (its transforms may be used from several threads).
        std::vector<std::uint16_t> rgb(kNodes * 3);
        const std::size_t parts = std::min<std::size_t>(UsableCores(), kMostParts), share = (kNodes + parts - 1) / parts;
        RunParts(parts, [&](std::size_t part) {
            const std::size_t first = part * share, count = std::min(share, kNodes - first);
            cmsDoTransform(transform_to_rgb16, &inks[first * 4], &rgb[first * 3], static_cast<cmsUInt32Number>(count));
        });
        m_nodes.resize(kNodes);
        for (std::size_t node = 0; node < kNodes; ++node)
            m_nodes[node] = Rgb{static_cast<float>(rgb[node * 3]), static_cast<float>(rgb[node * 3 + 1]),
                                static_cast<float>(rgb[node * 3 + 2]), 0.0f};
    }

    // Pixels of four sixteen-bit inks (65535: all of it) into opaque native words.
    void Convert(const std::uint16_t* inks, std::size_t count, std::uint32_t* out) const
    {
        std::size_t x = 0;
        for (; x + kGroup <= count; x += kGroup)
            convert_group(inks + x * 4, out + x);
        if (x < count) { // the last few, padded to a group
            std::uint16_t last_inks[kGroup * 4] = {};
            std::uint32_t last_out[kGroup];
            std::copy_n(inks + x * 4, (count - x) * 4, last_inks);
            convert_group(last_inks, last_out);
            std::copy_n(last_out, count - x, out + x);
        }
    }

private:
    using Rgb = float __attribute__((vector_size(16)));
    static constexpr std::size_t kPoints = 17, kNodes = kPoints * kPoints * kPoints * kPoints, kGroup = 4, kMostParts = 4;
    static constexpr std::int32_t kStep[3] = {1, kPoints, kPoints * kPoints}; // cyan, magenta, yellow
    static constexpr std::size_t kPlane = kPoints * kPoints * kPoints;       // black

    void convert_group(const std::uint16_t* inks, std::uint32_t* out) const
    {
        // Each ink of the four pixels side by side: c0 m0 y0 k0 c1 … into c0 c1 c2 c3, m0 …
        const __m128i zero = _mm_setzero_si128();
        const __m128i p01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inks));
        const __m128i p23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inks + 8));
        const __m128i t0 = _mm_unpacklo_epi16(p01, p23), t1 = _mm_unpackhi_epi16(p01, p23);
        const __m128i cm = _mm_unpacklo_epi16(t0, t1), yk = _mm_unpackhi_epi16(t0, t1);
        const __m128 ink[4] = {_mm_cvtepi32_ps(_mm_unpacklo_epi16(cm, zero)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(cm, zero)),
                               _mm_cvtepi32_ps(_mm_unpacklo_epi16(yk, zero)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(yk, zero))};
        // The node below each pixel (as a number: exact below 2^24) and how far above it each ink is.
        const __m128 scale = _mm_set1_ps((kPoints - 1) / 65535.0f), last = _mm_set1_ps(kPoints - 2);
        __m128 fraction[4], node = _mm_setzero_ps();
        for (std::size_t i = 0; i < 4; ++i) {
            const __m128 at = _mm_mul_ps(ink[i], scale);
            const __m128 whole = _mm_min_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(at)), last);
            fraction[i] = _mm_sub_ps(at, whole);
            node = _mm_add_ps(node, _mm_mul_ps(whole, _mm_set1_ps(static_cast<float>(i < 3 ? kStep[i] : kPlane))));
        }
        // The tetrahedron: the three inks' fractions from the largest down, and their steps
        // (sorted without branches, which photographs' noise would make unforeseeable).
        __m128 f0 = fraction[0], f1 = fraction[1], f2 = fraction[2];
        __m128i s0 = _mm_set1_epi32(kStep[0]), s1 = _mm_set1_epi32(kStep[1]), s2 = _mm_set1_epi32(kStep[2]);
        auto order = [](__m128& fa, __m128i& sa, __m128& fb, __m128i& sb) {
            const __m128i swap = _mm_castps_si128(_mm_cmpgt_ps(fb, fa));
            const __m128 high = _mm_max_ps(fa, fb), low = _mm_min_ps(fa, fb);
            const __m128i first = _mm_or_si128(_mm_and_si128(swap, sb), _mm_andnot_si128(swap, sa));
            const __m128i second = _mm_or_si128(_mm_and_si128(swap, sa), _mm_andnot_si128(swap, sb));
            fa = high, fb = low, sa = first, sb = second;
        };
        order(f0, s0, f1, s1);
        order(f1, s1, f2, s2);
        order(f0, s0, f1, s1);
        alignas(16) std::int32_t base[kGroup], a[kGroup], ab[kGroup], abc[kGroup];
        alignas(16) float g0[kGroup], g1[kGroup], g2[kGroup], black[kGroup];
        _mm_store_si128(reinterpret_cast<__m128i*>(base), _mm_cvttps_epi32(node));
        _mm_store_si128(reinterpret_cast<__m128i*>(a), s0);
        _mm_store_si128(reinterpret_cast<__m128i*>(ab), _mm_add_epi32(s0, s1));
        _mm_store_si128(reinterpret_cast<__m128i*>(abc), _mm_add_epi32(_mm_add_epi32(s0, s1), s2));
        _mm_store_ps(g0, f0), _mm_store_ps(g1, f1), _mm_store_ps(g2, f2), _mm_store_ps(black, fraction[3]);

        __m128i rgb[kGroup];
        for (std::size_t i = 0; i < kGroup; ++i) {
            auto on_plane = [&](const Rgb* n) {
                const Rgb n000 = n[0], na = n[a[i]], nab = n[ab[i]], n111 = n[abc[i]];
                return n000 + g0[i] * (na - n000) + g1[i] * (nab - na) + g2[i] * (n111 - nab);
            };
            const Rgb* n = &m_nodes[static_cast<std::size_t>(base[i])];
            const Rgb low = on_plane(n), high = on_plane(n + kPlane);
            const Rgb value = (low + black[i] * (high - low)) * (1.0f / 257.0f) + 0.5f;
            rgb[i] = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(value, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
        }
        // Bytes r g b 0 a pixel into words 0x00rrggbb.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(rgb[0], rgb[1]), _mm_packs_epi32(rgb[2], rgb[3]));
        const __m128i words = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(bytes, _mm_set1_epi32(0xFF)), 16),
                                                        _mm_and_si128(bytes, _mm_set1_epi32(0xFF00))),
                                           _mm_and_si128(_mm_srli_epi32(bytes, 16), _mm_set1_epi32(0xFF)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
    }

    std::vector<Rgb> m_nodes; // cyan fastest, then magenta, yellow and black
};

// Rows of CMYK or CIELab samples (as BandReader gives them) into the picture's premultiplied
// words: through LittleCMS from the picture's profile (CMYK) or CIELab into sRGB, or, for CMYK
// without a profile, by the inks taken away from white.
class RowConverter {
public:
    // Nothing when the picture is of no kind converted here.
    static std::optional<RowConverter> For(TIFF* tiff, const std::string& path, const Tags& tags, const std::string& cmyk_profile)
    {
        std::uint16_t inkset = INKSET_CMYK;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkset);
        const int colours = tags.samples - tags.extra_count;
        RowConverter converter;
        if (tags.photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && colours == 4)
            converter.m_model = Model::Cmyk;
        else if (tags.photometric == PHOTOMETRIC_CIELAB && colours == 3)
            converter.m_model = Model::CieLab;
        else if (tags.photometric == PHOTOMETRIC_ICCLAB && colours == 3)
            converter.m_model = Model::IccLab;
        else
            return std::nullopt;
        if ((tags.bits != 8 && tags.bits != 16) || tags.planar != PLANARCONFIG_CONTIG || tags.extra_count > 1 ||
            tags.width == 0 || tags.height == 0)
            return std::nullopt;
        converter.m_bits = tags.bits;
        converter.m_colours = static_cast<std::size_t>(colours);
        converter.m_width = tags.width;
        converter.m_stride = tags.samples;
        converter.m_alpha = tags.extra_count == 1 &&
                            (tags.extra_types[0] == EXTRASAMPLE_ASSOCALPHA || tags.extra_types[0] == EXTRASAMPLE_UNASSALPHA);
        converter.m_associated = converter.m_alpha && tags.extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
        converter.make_transform(tiff, cmyk_profile);
        if (!converter.m_transform && converter.m_model != Model::Cmyk)
            throw OpenError(path, Tr("This computer could not convert the picture's CIELab colours."));
        converter.m_colour.resize(converter.m_width * 4);
        if (converter.m_table)
            converter.m_inks.resize(converter.m_width * 4);
        converter.m_opacity.resize(converter.m_width);
        // For eight-bit inks not multiplied by an alpha, the colours of every pair of ink and
        // black are worked out once, the same way.
        if (!converter.m_transform && tags.bits == 8 && !converter.m_associated) {
            auto inked = std::make_shared<std::vector<std::uint8_t>>(256 * 256);
            auto percent = [](std::uint32_t value) { return std::min(1.0, unit(static_cast<std::uint16_t>(value * 257))) * 100.0; };
            for (std::uint32_t black = 0; black < 256; ++black)
                for (std::uint32_t ink = 0; ink < 256; ++ink)
                    (*inked)[black * 256 + ink] = static_cast<std::uint8_t>(without_profile(percent(ink), percent(black)));
            converter.m_inked = std::move(inked);
        }
        return converter;
    }

    // For a CMYK picture without a profile of its own: the one assumed (see Picture).
    const std::optional<std::string>& Assumed() const { return m_assumed; }

    // Row by row: the colour samples as numbers, alpha apart.
    void Convert(const std::uint16_t* row, std::uint32_t* out)
    {
        const std::size_t width = m_width;
        if (m_table && !m_alpha && m_stride == 4) { // the inks as they are, every pixel opaque
            m_table->Convert(row, width, out);
            for (std::size_t x = 0; x < width; ++x)
                out[x] |= 0xFF000000u;
            return;
        }
        if (m_inked) {
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint16_t* sample = row + x * m_stride;
                const std::uint8_t* by_ink = &(*m_inked)[static_cast<std::size_t>(sample[3] >> 8) * 256];
                const std::uint32_t a = m_alpha ? sample[m_colours] >> 8 : 0xFF;
                out[x] = PremultipliedPixel(by_ink[sample[0] >> 8], by_ink[sample[1] >> 8], by_ink[sample[2] >> 8], a);
            }
            return;
        }
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint16_t* sample = row + x * m_stride;
            const std::uint16_t a16 = m_alpha ? sample[m_colours] : 0xFFFF;
            m_opacity[x] = EightBitsOf(a16);
            // Associated alpha: the colours were multiplied by it; undo that before converting.
            const double cover = m_associated && a16 > 0 ? 65535.0 / a16 : 1.0;
            if (m_table) {
                // Sixteen bits an ink, 65535 for all of it.
                for (std::size_t c = 0; c < 4; ++c)
                    m_inks[x * 4 + c] = cover == 1.0 ? sample[c] : static_cast<std::uint16_t>(std::min(1.0, unit(sample[c]) * cover) * 65535.0 + 0.5);
            } else if (m_model == Model::Cmyk) {
                for (int c = 0; c < 4; ++c)
                    m_colour[x * 4 + static_cast<std::size_t>(c)] = std::min(1.0, unit(sample[c]) * cover) * 100.0;
            } else {
                const cmsCIELab lab = lab_of(sample, m_model, m_bits);
                m_colour[x * 4] = lab.L;
                m_colour[x * 4 + 1] = lab.a;
                m_colour[x * 4 + 2] = lab.b;
            }
        }
        if (m_table) {
            m_table->Convert(m_inks.data(), width, out);
        } else if (m_transform) {
            // TYPE_Lab_DBL takes three numbers a pixel.
            for (std::size_t x = 0; x < width; ++x)
                std::memmove(&m_colour[x * 3], &m_colour[x * 4], 3 * sizeof(double));
            cmsDoTransform(m_transform.get(), m_colour.data(), out, static_cast<cmsUInt32Number>(width));
        } else {
            for (std::size_t x = 0; x < width; ++x) {
                const double* ink = &m_colour[x * 4];
                out[x] = without_profile(ink[0], ink[3]) << 16 | without_profile(ink[1], ink[3]) << 8 | without_profile(ink[2], ink[3]);
            }
        }
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t pixel = out[x];
            out[x] = PremultipliedPixel(pixel >> 16 & 0xFF, pixel >> 8 & 0xFF, pixel & 0xFF, m_opacity[x]);
        }
    }

private:
    // No profile: the inks taken away from white, as most programs without one do, each colour
    // from its ink and the black ink.
    static std::uint32_t without_profile(double ink, double black)
    {
        return static_cast<std::uint32_t>((100.0 - ink) * (100.0 - black) / 10000.0 * 255.0 + 0.5);
    }

    void make_transform(TIFF* tiff, const std::string& cmyk_profile)
    {
        ProfilePtr source = m_model == Model::Cmyk ? embedded_profile(tiff, cmsSigCmykData) : ProfilePtr(cmsCreateLab4Profile(nullptr));
        if (m_model == Model::Cmyk && !source) {
            source = cmyk_profile_at(cmyk_profile);
            m_assumed = source ? cmyk_profile : std::string();
        }
        ProfilePtr srgb(cmsCreate_sRGBProfile());
        // For CMYK, LittleCMS's own table is not made (35 ms on one core before the first pixel):
        // the transform gives the nodes of ours straight through the profile's curves and
        // tables, on every core (CmykTable), the same colours to within a tenth of a level.
        const cmsUInt32Number whole = m_model == Model::Cmyk ? cmsFLAGS_NOOPTIMIZE : 0;
        // Perceptual where the profile has it; LittleCMS falls back to the tables the profile does have.
        for (const auto& [intent, flags] : {std::pair{INTENT_PERCEPTUAL, cmsFLAGS_BLACKPOINTCOMPENSATION},
                                           std::pair{INTENT_RELATIVE_COLORIMETRIC, 0}}) {
            if (source && srgb && !m_transform)
                m_transform = TransformOf(cmsCreateTransform(source.get(), m_model == Model::Cmyk ? TYPE_CMYK_16 : TYPE_Lab_DBL, srgb.get(),
                                                     m_model == Model::Cmyk ? TYPE_RGB_16 : TYPE_BGRA_8,
                                                     static_cast<cmsUInt32Number>(intent), static_cast<cmsUInt32Number>(flags | cmsFLAGS_NOCACHE) | whole));
        }
        if (m_transform && m_model == Model::Cmyk)
            m_table = std::make_shared<const CmykTable>(m_transform.get());
    }

    Model m_model = Model::Cmyk;
    int m_bits = 8;
    std::size_t m_colours = 4, m_width = 0, m_stride = 4;
    bool m_alpha = false, m_associated = false;
    std::optional<std::string> m_assumed;
    // Shared by the converter's copies, which convert side by side (LittleCMS transforms may be
    // used from several threads); the rest is each copy's own.
    std::shared_ptr<void> m_transform;
    std::shared_ptr<const std::vector<std::uint8_t>> m_inked; // the colour of each pair of black and ink, or nothing
    std::vector<double> m_colour;        // a row's colours as numbers (CIELab, or inks in percent)
    std::vector<std::uint16_t> m_inks;   // a row's inks, sixteen bits each
    std::shared_ptr<const CmykTable> m_table; // for CMYK, the transform as a table
    std::vector<std::uint8_t> m_opacity; // and its alphas
};

} // namespace

std::string CmykProfileRefusal(const std::string& path)
{
    if (!cmyk_profile_at(path)) {
        if (::access(path.c_str(), R_OK) != 0)
            return Format(Tr("“{0}” cannot be read: {1}."), {path, std::strerror(errno)});
        return Format(Tr("“{0}” is not a CMYK colour profile."), {path});
    }
    return {};
}

PicturePtr DecodeTiffColourManaged(TIFF* tiff, const std::string& path, const Tags& tags, const std::string& cmyk_profile,
                                   Picture::Commit commit, RowSink& sink,
                                   const std::function<std::shared_ptr<TIFF>()>& another_reader)
{
    std::optional<RowConverter> converter = RowConverter::For(tiff, path, tags, cmyk_profile);
    if (!converter)
        return nullptr;
    BandReader bands(tiff, path, tags);
    const std::size_t width = tags.width, height = tags.height, stride = tags.samples;

    // An upright picture goes into its own rows band by band, handed on to the sink as it is
    // made; any other is made whole first, then turned.
    const bool upright = tags.orientation == ORIENTATION_TOPLEFT;
    const PicturePtr picture = upright ? NewArrivingPicture(sink, tags.width, tags.height, bands.Rows(), commit) : nullptr;
    std::vector<std::uint32_t> pixels(upright ? 0 : width * height);
    if (picture && converter->Assumed())
        picture->SetAssumedCmykProfile(*converter->Assumed());
    if (picture)
        sink.Started(picture);

    // A large picture by several readers (see OrderedWork), each band converted into a buffer of
    // its own: the converting costs more than the reading, even of compressed bands.
    const std::uint32_t band_rows = bands.Rows();
    const auto band_count = static_cast<std::uint32_t>((height + band_rows - 1) / band_rows);
    constexpr std::size_t kPixelsForTwoCores = 1 << 20, kMostReaders = 4;
    struct Reader {
        std::shared_ptr<TIFF> tiff; // beyond the first reader: its own libtiff state on the file
        std::optional<BandReader> bands;
    };
    std::vector<Reader> readers(1);
    if (band_count >= 2 && width * height >= kPixelsForTwoCores && another_reader) {
        const std::size_t wanted = std::min<std::size_t>({UsableCores(), kMostReaders, band_count});
        while (readers.size() < wanted) {
            Reader reader;
            if (!(reader.tiff = another_reader()))
                break;
            reader.bands.emplace(reader.tiff.get(), path, tags);
            readers.push_back(std::move(reader));
        }
    }
    // One reader converts each band straight into its rows, in turn.
    const bool converted_in_turn = readers.size() == 1;
    struct Slot {
        std::optional<RowConverter> converter;
        std::vector<std::uint16_t> samples;
        std::vector<std::uint32_t> pixels; // a band's
    };
    std::vector<Slot> slots(OrderedWork::Slots(readers.size()));
    for (Slot& slot : slots) {
        slot.converter.emplace(*converter);
        if (!converted_in_turn)
            slot.pixels.resize(std::size_t{band_rows} * width);
    }
    auto convert = [&](Slot& slot, std::size_t rows, const std::function<std::uint32_t*(std::size_t row)>& into) {
        for (std::size_t row = 0; row < rows; ++row)
            slot.converter->Convert(&slot.samples[row * width * stride], into(row));
    };
    auto rows_of = [&](std::uint64_t band) { return std::min<std::size_t>(band_rows, height - band * band_rows); };
    OrderedWork::Run(band_count, readers.size(), [&](std::size_t reader, std::size_t s, std::uint64_t band) {
        Slot& slot = slots[s];
        slot.samples.resize(bands.Samples());
        (readers[reader].bands ? *readers[reader].bands : bands).Read(static_cast<std::uint32_t>(band * band_rows), slot.samples.data());
        if (!converted_in_turn)
            convert(slot, rows_of(band), [&](std::size_t row) { return &slot.pixels[row * width]; });
    }, [&](std::size_t s, std::uint64_t band) {
        const std::size_t top = band * band_rows, rows = rows_of(band);
        auto row_at = [&](std::size_t row) { return picture ? picture->Row(top + row) : &pixels[(top + row) * width]; };
        if (picture)
            sink.NextRows(static_cast<std::int64_t>(top), static_cast<std::int64_t>(top + rows));
        if (converted_in_turn)
            convert(slots[s], rows, row_at);
        else
            for (std::size_t row = 0; row < rows; ++row)
                std::memcpy(row_at(row), &slots[s].pixels[row * width], width * sizeof(std::uint32_t));
        if (picture)
            sink.RowsFinal(static_cast<std::int64_t>(top + rows));
    });
    if (picture)
        return picture;
    PicturePtr turned = TurnedUpright(pixels.data(), tags.width, tags.height, tags.orientation, commit);
    if (converter->Assumed())
        turned->SetAssumedCmykProfile(*converter->Assumed());
    return turned;
}

} // namespace engine
