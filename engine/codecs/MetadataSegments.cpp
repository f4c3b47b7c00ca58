// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG segments of a file's metadata, made with exiv2. A module of its own, loaded when a
// file first has metadata: exiv2's start-up costs a few milliseconds that a program converting
// files without any should not pay.
#include "engine/codecs/Metadata.h"

#include <exiv2/exiv2.hpp>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#define KORVANTILE_METADATA_EXPORT __attribute__((visibility("default")))

namespace engine {
namespace {

using namespace std::string_view_literals;

// The XMP toolkit is shared by the whole program; the two decodes of a picture opened in the
// window read metadata at the same time.
void lock_xmp(void* mutex, bool lock)
{
    if (lock)
        static_cast<std::mutex*>(mutex)->lock();
    else
        static_cast<std::mutex*>(mutex)->unlock();
}

// The XMP toolkit is started only for a file with XMP: it takes a millisecond or two.
void start_xmp()
{
    static std::mutex xmp_mutex;
    static const bool started = [] {
        const bool initialised = Exiv2::XmpParser::initialize(lock_xmp, &xmp_mutex);
        Exiv2::XmpProperties::registerNs("http://ns.adobe.com/xmp/note/", "xmpNote");
        // exiv2 keeps the name in memory of its own, which only this hands back.
        std::atexit([] { Exiv2::XmpProperties::unregisterNs(); });
        return initialised;
    }();
    (void)started;
}

std::vector<std::uint8_t> segment(std::string_view header, const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), data, data + size);
    return out;
}

// The EXIF that goes into the JPEG: the source's, without its thumbnail and the tags that
// describe how the source stored its pixels, of the JPEG's size, and upright when the decoder
// turned the pixels upright (otherwise the JPEG shows as its source does, by the same orientation).
void fit_exif(Exiv2::ExifData& exif, std::int64_t width, std::int64_t height, bool turned_upright)
{
    static const std::set<std::uint16_t> storage{
        256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 317, 322, 323, 324, 325, 338, 339, 513, 514, // layout
        700, 33723, 34377, 34675, 330, 254, 255,  // XMP, IPTC, Photoshop, ICC, sub-pictures, kinds
    };
    Exiv2::ExifThumb(exif).erase();
    for (auto it = exif.begin(); it != exif.end();) {
        const std::string group = it->groupName();
        const bool kept = group == "Photo" || group == "GPSInfo" || group == "Iop" ||
                          (group == "Image" && !storage.contains(it->tag())) || Exiv2::ExifTags::isMakerGroup(group);
        it = kept ? std::next(it) : exif.erase(it);
    }
    if (exif.empty())
        return;
    if (turned_upright && exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end())
        exif["Exif.Image.Orientation"] = std::uint16_t{1};
    exif["Exif.Photo.PixelXDimension"] = static_cast<std::uint32_t>(width);
    exif["Exif.Photo.PixelYDimension"] = static_cast<std::uint32_t>(height);
}

void drop_maker_note(Exiv2::ExifData& exif)
{
    for (auto it = exif.begin(); it != exif.end();)
        it = Exiv2::ExifTags::isMakerGroup(it->groupName()) || it->key() == "Exif.Photo.MakerNote" ? exif.erase(it) : std::next(it);
}

// An ISO 8601 date from PNG's Creation Time, which is free text (RFC 1123 recommended).
std::optional<std::string> iso_date(const std::string& text)
{
    std::tm tm{};
    for (const char* format : {"%a, %d %b %Y %H:%M:%S", "%d %b %Y %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y:%m:%d %H:%M:%S"}) {
        tm = {};
        if (const char* end = ::strptime(text.c_str(), format, &tm); end && end != text.c_str()) {
            char out[32];
            std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
            return out;
        }
    }
    return std::nullopt;
}

void add_png_text(Exiv2::XmpData& xmp, const std::vector<std::pair<std::string, std::string>>& text)
{
    for (const auto& entry : text) {
        const std::string& keyword = entry.first;
        const std::string& value = entry.second; // named, not bound: the lambdas below capture it
        auto absent = [&](const char* key) { return xmp.findKey(Exiv2::XmpKey(key)) == xmp.end(); };
        auto lang_alt = [&](const char* key) {
            if (!absent(key))
                return;
            Exiv2::LangAltValue alt;
            alt.value_["x-default"] = value;
            xmp.add(Exiv2::XmpKey(key), &alt);
        };
        if (keyword == "Title")
            lang_alt("Xmp.dc.title");
        else if (keyword == "Description")
            lang_alt("Xmp.dc.description");
        else if (keyword == "Copyright")
            lang_alt("Xmp.dc.rights");
        else if (keyword == "Author" && absent("Xmp.dc.creator")) {
            Exiv2::XmpArrayValue creators(Exiv2::xmpSeq);
            creators.read(value);
            xmp.add(Exiv2::XmpKey("Xmp.dc.creator"), &creators);
        } else if (keyword == "Creation Time" && absent("Xmp.xmp.CreateDate")) {
            if (const auto date = iso_date(value))
                xmp["Xmp.xmp.CreateDate"] = *date;
        }
    }
}

// The property an XMP key belongs to: "Xmp.xmpMM.History[2]/stEvt:action" to "Xmp.xmpMM.History".
std::string property_of(const std::string& key) { return key.substr(0, key.find_first_of("[/")); }

constexpr auto kTightXmp = Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitAllFormatting;
const char* const kExtensionKey = "Xmp.xmpNote.HasExtendedXMP";

// Encodes XMP as the source named its namespaces. exiv2 adds a "/" to a namespace name that
// ends in neither "/" nor "#" when it reads a packet, which would move every property in that
// namespace to another one; the names the source declared so are given back in the packet.
class XmpEncoder {
public:
    explicit XmpEncoder(std::string_view source)
    {
        for (std::size_t at = source.find("xmlns:"); at != std::string_view::npos; at = source.find("xmlns:", at + 6)) {
            const std::size_t equals = source.find('=', at);
            const std::size_t open = equals == std::string_view::npos ? equals : source.find_first_not_of(" \t\r\n", equals + 1);
            if (open == std::string_view::npos || (source[open] != '"' && source[open] != '\''))
                continue;
            const std::size_t close = source.find(source[open], open + 1);
            if (close == std::string_view::npos)
                break;
            const std::string name(source.substr(open + 1, close - open - 1));
            if (!name.empty() && name.back() != '/' && name.back() != '#')
                m_bare.push_back(name);
        }
    }

    // 0 when the packet was encoded (exiv2's outcome otherwise).
    int Encode(std::string& packet, const Exiv2::XmpData& xmp, std::uint16_t format, std::uint32_t padding = 0) const
    {
        const int outcome = Exiv2::XmpParser::encode(packet, xmp, format, padding);
        if (outcome == 0)
            for (const std::string& name : m_bare)
                restore(packet, name);
        return outcome;
    }

private:
    static void restore(std::string& packet, const std::string& name)
    {
        const std::string altered = "=\"" + name + "/\"";
        for (std::size_t at = packet.find(altered); at != std::string::npos; at = packet.find(altered, at + 1)) {
            // Only in a namespace's declaration: xmlns:prefix="name/".
            const std::size_t attribute = packet.find_last_of(" \t\r\n", at) + 1;
            if (std::string_view(packet).substr(attribute, at - attribute).starts_with("xmlns:"))
                packet.erase(at + altered.size() - 2, 1);
        }
    }

    std::vector<std::string> m_bare;
};

// XMP too large for one segment, split as extended XMP: its largest properties move, one by one,
// into a packet of their own until what is left fits; that packet goes into segments named by
// its MD5 checksum, which the first packet gives. False when even the rest does not fit.
bool split_xmp(const Exiv2::XmpData& xmp, const XmpEncoder& encoder, PictureMetadata& out)
{
    std::map<std::string, std::size_t> sizes;
    for (const auto& datum : xmp)
        sizes[property_of(datum.key())] += datum.key().size() + static_cast<std::size_t>(datum.size());
    std::vector<std::pair<std::size_t, std::string>> largest;
    for (const auto& [property, size] : sizes)
        largest.emplace_back(size, property);
    std::sort(largest.rbegin(), largest.rend());

    Exiv2::XmpData main = xmp, extension;
    std::string packet;
    auto main_fits = [&](const std::string& checksum) {
        main[kExtensionKey] = checksum;
        return encoder.Encode(packet, main, kTightXmp, 0) == 0 && packet.size() + kXmpHeader.size() <= kLargestJpegSegment;
    };
    const std::string placeholder(32, '0');
    bool fits = false;
    for (const auto& [size, property] : largest) {
        if (property == kExtensionKey)
            continue;
        for (auto it = main.begin(); it != main.end();) {
            if (property_of(it->key()) == property) {
                extension.add(*it);
                it = main.erase(it);
            } else {
                ++it;
            }
        }
        if ((fits = main_fits(placeholder)))
            break;
    }
    std::string rest;
    if (!fits || encoder.Encode(rest, extension, kTightXmp | Exiv2::XmpParser::omitPacketWrapper, 0) != 0)
        return false;
    std::unique_ptr<gchar, decltype(&g_free)> md5(g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(rest.data()), rest.size()), &g_free);
    std::string checksum(md5.get());
    std::transform(checksum.begin(), checksum.end(), checksum.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    if (!main_fits(checksum))
        return false;
    out.xmp = segment(kXmpHeader, reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
    // Each piece: its header, the checksum, the whole length and this piece's offset, then the piece.
    const std::size_t room = kLargestJpegSegment - kXmpExtensionHeader.size() - checksum.size() - 8;
    for (std::size_t at = 0; at < rest.size(); at += room) {
        std::vector<std::uint8_t> piece(kXmpExtensionHeader.begin(), kXmpExtensionHeader.end());
        piece.insert(piece.end(), checksum.begin(), checksum.end());
        for (const std::size_t number : {rest.size(), at})
            for (int shift = 24; shift >= 0; shift -= 8)
                piece.push_back(static_cast<std::uint8_t>(number >> shift));
        const std::size_t length = std::min(room, rest.size() - at);
        piece.insert(piece.end(), rest.begin() + static_cast<std::ptrdiff_t>(at), rest.begin() + static_cast<std::ptrdiff_t>(at + length));
        out.xmp_extension.push_back(std::move(piece));
    }
    return true;
}

// How many bytes of IPTC datasets are whole: a block cut short keeps the datasets before the cut.
std::size_t whole_datasets(const std::uint8_t* data, std::size_t size)
{
    std::size_t at = 0;
    while (at + 5 <= size && data[at] == 0x1C) {
        std::uint64_t length = std::uint32_t{data[at + 3]} << 8 | data[at + 4];
        std::size_t header = 5;
        if (length & 0x8000) { // an extended dataset: its length in the next (length & 0x7FFF) bytes
            const std::size_t digits = length & 0x7FFF;
            if (digits > 4 || at + 5 + digits > size)
                break;
            length = 0;
            for (std::size_t i = 0; i < digits; ++i)
                length = length << 8 | data[at + 5 + i];
            header += digits;
        }
        if (length > size - at - header)
            break;
        at += header + static_cast<std::size_t>(length);
    }
    return at;
}

} // namespace

} // namespace engine

// Loaded by FileMetadata::ForJpeg when a file first has metadata. Returns a new PictureMetadata,
// owned by the caller; throws std::bad_alloc.
namespace {

// What of a kind of metadata is left out: a damaged kind, or one too large for its segment.
void left_out_damaged(engine::PictureMetadata& out, const char* kind) { out.left_out.push_back({kind, 0, true}); }
void left_out_too_large(engine::PictureMetadata& out, const char* kind, std::size_t bytes) { out.left_out.push_back({kind, bytes, false}); }

// Each kind is made on its own: one that is damaged is left out, and the others go on. Only
// running out of memory stops them all.
template <class Make>
void each_kind_alone(engine::PictureMetadata& out, const char* kind, Make&& make)
{
    try {
        make();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        left_out_damaged(out, kind);
    }
}

// The EXIF segment: the file's EXIF, or its TIFF tags, with the JPEG's size.
void make_exif(const engine::FileMetadata& source, std::int64_t width, std::int64_t height, engine::PictureMetadata& out)
{
    using namespace engine;
    Exiv2::ExifData exif;
    Exiv2::ByteOrder order = source.big_endian ? Exiv2::bigEndian : Exiv2::littleEndian;
    if (!source.exif.empty()) {
        order = Exiv2::ExifParser::decode(exif, source.exif.data(), static_cast<std::uint32_t>(source.exif.size()));
        if (order == Exiv2::invalidByteOrder)
            order = Exiv2::littleEndian;
    }
    for (const FileMetadata::Entry& entry : source.entries) {
        auto value = Exiv2::Value::create(entry.type == 13 ? Exiv2::unsignedLong : static_cast<Exiv2::TypeId>(entry.type));
        if (value->read(entry.value.data(), static_cast<long>(entry.value.size()), order) == 0)
            exif.add(Exiv2::ExifKey(entry.tag, entry.directory), value.get());
    }
    fit_exif(exif, width, height, source.turned_upright);
    if (exif.empty()) {
        left_out_damaged(out, "EXIF");
    } else {
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, order, exif);
        if (blob.size() + kExifHeader.size() > kLargestJpegSegment) {
            drop_maker_note(exif); // a maker's note is what makes EXIF large, when anything does
            blob.clear();
            Exiv2::ExifParser::encode(blob, order, exif);
        }
        if (blob.size() + kExifHeader.size() > kLargestJpegSegment)
            left_out_too_large(out, "EXIF", blob.size() + kExifHeader.size());
        else
            out.exif = segment(kExifHeader, blob.data(), blob.size());
    }
}

// The XMP segment (or the standard's extended XMP, when it is larger), with the JPEG's size and
// a PNG's text.
void make_xmp(const engine::FileMetadata& source, std::int64_t width, std::int64_t height, engine::PictureMetadata& out)
{
    using namespace engine;
    start_xmp();
    Exiv2::XmpData xmp;
    if (!source.xmp.empty() && Exiv2::XmpParser::decode(xmp, source.xmp) != 0) {
        xmp.clear();
        left_out_damaged(out, "XMP");
    }
    if (source.turned_upright && xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end())
        xmp["Xmp.tiff.Orientation"] = "1";
    // A thumbnail of the source's would show the source's pixels, as EXIF's would.
    for (auto it = xmp.begin(); it != xmp.end();)
        it = property_of(it->key()) == "Xmp.xmp.Thumbnails" ? xmp.erase(it) : std::next(it);
    for (const auto& [key, size] : {std::pair{"Xmp.exif.PixelXDimension", width}, {"Xmp.exif.PixelYDimension", height},
                                    {"Xmp.tiff.ImageWidth", width}, {"Xmp.tiff.ImageLength", height}})
        if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end())
            xmp[key] = std::to_string(size);
    add_png_text(xmp, source.text);
    if (!xmp.empty()) {
        std::string packet;
        const XmpEncoder encoder(source.xmp);
        // Compact at first, with room to edit it in place; without any spare space when
        // that is too large.
        const bool encoded = encoder.Encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) == 0;
        if (encoded && packet.size() + kXmpHeader.size() > kLargestJpegSegment)
            encoder.Encode(packet, xmp, kTightXmp, 0);
        if (!encoded)
            left_out_damaged(out, "XMP");
        else if (packet.size() + kXmpHeader.size() <= kLargestJpegSegment)
            out.xmp = segment(kXmpHeader, reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
        else if (!split_xmp(xmp, encoder, out))
            left_out_too_large(out, "XMP", packet.size());
    }
}

// The IPTC segment, in Photoshop's resource block as JPEG carries it.
void make_iptc(const engine::FileMetadata& source, engine::PictureMetadata& out)
{
    using namespace engine;
    const std::uint8_t* data = source.iptc.data();
    std::size_t size = source.iptc.size();
    if (StartsWith(source.iptc, kPhotoshopHeader)) {
        data += kPhotoshopHeader.size();
        size -= kPhotoshopHeader.size();
    }
    if (size >= 4 && std::memcmp(data, "8BIM", 4) == 0) {
        const Exiv2::byte* record = nullptr;
        std::uint32_t header_size = 0, data_size = 0;
        if (Exiv2::Photoshop::locateIptcIrb(data, static_cast<long>(size), &record, &header_size, &data_size) == 0 && record) {
            data = record + header_size;
            size = data_size;
        } else {
            size = 0;
        }
    }
    size = whole_datasets(data, size);
    Exiv2::IptcData iptc;
    if (size == 0 || Exiv2::IptcParser::decode(iptc, data, static_cast<std::uint32_t>(size)) != 0 || iptc.empty()) {
        left_out_damaged(out, "IPTC");
    } else {
        const Exiv2::DataBuf block = Exiv2::Photoshop::setIptcIrb(nullptr, 0, iptc);
        const auto block_size = static_cast<std::size_t>(block.size_);
        if (block_size + kPhotoshopHeader.size() > kLargestJpegSegment)
            left_out_too_large(out, "IPTC", block_size);
        else if (block_size > 0)
            out.iptc = segment(kPhotoshopHeader, block.pData_, block_size);
    }
}

} // namespace

extern "C" KORVANTILE_METADATA_EXPORT engine::PictureMetadata* korvantile_jpeg_metadata(const engine::FileMetadata& source, std::int64_t width,
                                                                         std::int64_t height)
{
    // exiv2's warnings would go to standard error; the program says itself what it left out. Set
    // once: the window's two decodes make their segments at the same time.
    static const bool muted = (Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute), true);
    (void)muted;
    auto out = std::make_unique<engine::PictureMetadata>();
    out->left_out = source.left_out;
    if (!source.exif.empty() || !source.entries.empty())
        each_kind_alone(*out, "EXIF", [&] { make_exif(source, width, height, *out); });
    if (!source.xmp.empty() || !source.text.empty())
        each_kind_alone(*out, "XMP", [&] { make_xmp(source, width, height, *out); });
    if (!source.iptc.empty())
        each_kind_alone(*out, "IPTC", [&] { make_iptc(source, *out); });
    return out.release();
}
