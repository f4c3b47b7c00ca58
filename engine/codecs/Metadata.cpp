// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/Metadata.h"

#include <exiv2/exiv2.hpp>
#include <glib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fw {
namespace {

using namespace std::string_view_literals;

// The largest EXIF value, IPTC block and PNG chunk of EXIF read: a JPEG segment holds 64 KiB,
// and a source's block may shrink when its thumbnail is dropped, but not from a megabyte.
constexpr std::size_t kLargestExifValue = 65536;
constexpr std::size_t kLargestBlock = 1u << 20;
// Directories of more entries than this are damaged (TIFF's EXIF directories hold a few dozen).
constexpr std::uint16_t kMostEntries = 1024;

constexpr std::string_view kExifHeader = "Exif\0\0"sv;
constexpr std::string_view kXmpHeader = "http://ns.adobe.com/xap/1.0/\0"sv;
constexpr std::string_view kXmpExtensionHeader = "http://ns.adobe.com/xmp/extension/\0"sv;
constexpr std::string_view kPhotoshopHeader = "Photoshop 3.0\0"sv;

std::uint64_t file_size(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Reads exactly `size` bytes at `offset`; false at the file's end or on an error.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::uint8_t* out)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> read_bytes(int fd, std::uint64_t offset, std::uint64_t size, std::uint64_t end)
{
    if (offset > end || size > end - offset)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!read_at(fd, offset, bytes.size(), bytes.data()))
        return std::nullopt;
    return bytes;
}

bool starts_with(const std::vector<std::uint8_t>& bytes, std::string_view prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                       [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::string latin1_to_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | u >> 6);
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// Inflates a zlib stream of PNG text; nothing when it is damaged or inflates beyond `limit`
// (`too_large` then says so).
std::optional<std::string> inflate_text(std::string_view compressed, std::size_t limit, bool& too_large)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    std::string out;
    std::array<char, 65536> piece;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_out = static_cast<uInt>(piece.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(piece.data(), piece.size() - stream.avail_out);
        if (out.size() > limit) {
            too_large = true;
            status = Z_DATA_ERROR;
        } else if (status == Z_BUF_ERROR || (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
            status = Z_DATA_ERROR; // cut short
        }
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? std::optional(std::move(out)) : std::nullopt;
}

// The bytes of a "Raw profile type …" text, as other programs write a profile into PNG text: a
// line with its name, one with its length, and the bytes in hexadecimal.
std::optional<std::vector<std::uint8_t>> raw_profile(std::string_view text)
{
    std::size_t at = text.find_first_not_of("\n\r ");
    at = text.find('\n', at == std::string_view::npos ? text.size() : at);
    if (at == std::string_view::npos)
        return std::nullopt;
    at = text.find_first_not_of(" \n\r\t", at);
    std::uint64_t length = 0;
    bool digits = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, digits = true)
        if ((length = length * 10 + static_cast<unsigned>(text[at] - '0')) > text.size())
            return std::nullopt;
    if (!digits || length == 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(length));
    int high = -1;
    for (; at < text.size() && bytes.size() < length; ++at) {
        const char c = text[at];
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        else
            return std::nullopt;
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (bytes.size() != length)
        return std::nullopt;
    return bytes;
}

std::size_t type_size(std::uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;    // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                    // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;          // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
    }
}

} // namespace

// Gathers a file's metadata into a FileMetadata.
class MetadataGatherer {
public:
    MetadataGatherer(int fd, FileMetadata& out) : m_fd(fd), m_end(file_size(fd)), m_out(out) {}

    void Tiff()
    {
        std::array<std::uint8_t, 8> header;
        if (!read_at(m_fd, 0, header.size(), header.data()))
            return;
        m_out.m_big_endian = header[0] == 'M';
        if (u16(&header[2]) != 42) // BigTIFF's metadata is not read
            return;
        std::uint32_t exif_directory = 0, gps_directory = 0;
        for (const Field& field : directory(u32(&header[4]))) {
            switch (field.tag) {
            case 270: case 271: case 272: case 274: case 282: case 283: case 296: // description, make, model, orientation, resolution
            case 305: case 306: case 315: case 33432:                              // software, date, artist, copyright
                keep("Image", field);
                break;
            case 34665: exif_directory = pointer(field); break;
            case 34853: gps_directory = pointer(field); break;
            case 700:
                if (auto xmp = value(field, kLargestMetadataText))
                    m_out.m_xmp.assign(xmp->begin(), xmp->end());
                else
                    left_out("XMP", field);
                break;
            case 33723:
                if (auto iptc = value(field, kLargestBlock))
                    m_out.m_iptc = std::move(*iptc);
                else
                    left_out("IPTC", field);
                break;
            default: break;
            }
        }
        // The EXIF directory's pointer to its interoperability directory, and the maker's note
        // (whose own pointers count from the file's start), would point to nothing once moved.
        for (const Field& field : directory(exif_directory))
            if (field.tag != 40965 && field.tag != 37500)
                keep("Photo", field);
        for (const Field& field : directory(gps_directory))
            keep("GPSInfo", field);
    }

    void Png()
    {
        std::uint64_t offset = 8;
        std::array<std::uint8_t, 8> header;
        while (read_at(m_fd, offset, header.size(), header.data())) {
            const std::uint32_t length = be32(&header[0]);
            const std::string_view type(reinterpret_cast<const char*>(&header[4]), 4);
            if (length > 0x7FFFFFFFu || type == "IEND")
                return;
            if (type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt")
                chunk(type, offset + 8, length);
            offset += 12u + std::uint64_t{length};
        }
    }

private:
    struct Field {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::array<std::uint8_t, 4> inline_value;
    };

    std::uint16_t u16(const std::uint8_t* p) const
    {
        return static_cast<std::uint16_t>(m_out.m_big_endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
    }
    std::uint32_t u32(const std::uint8_t* p) const
    {
        return m_out.m_big_endian ? be32(p) : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
    static std::uint32_t be32(const std::uint8_t* p)
    {
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }

    std::vector<Field> directory(std::uint32_t offset) const
    {
        std::array<std::uint8_t, 2> count_bytes;
        if (offset < 8 || !read_at(m_fd, offset, 2, count_bytes.data()))
            return {};
        const std::uint16_t count = u16(count_bytes.data());
        if (count > kMostEntries)
            return {};
        const auto raw = read_bytes(m_fd, offset + 2u, count * 12u, m_end);
        if (!raw)
            return {};
        std::vector<Field> fields(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = raw->data() + i * 12;
            fields[i] = {u16(entry), u16(entry + 2), u32(entry + 4), {entry[8], entry[9], entry[10], entry[11]}};
        }
        return fields;
    }

    std::optional<std::vector<std::uint8_t>> value(const Field& field, std::size_t limit) const
    {
        const std::uint64_t size = std::uint64_t{type_size(field.type)} * field.count;
        if (size == 0 || size > limit)
            return std::nullopt;
        if (size <= 4)
            return std::vector<std::uint8_t>(field.inline_value.begin(), field.inline_value.begin() + static_cast<std::ptrdiff_t>(size));
        return read_bytes(m_fd, u32(field.inline_value.data()), size, m_end);
    }

    std::uint32_t pointer(const Field& field) const
    {
        return (field.type == 4 || field.type == 13) && field.count == 1 ? u32(field.inline_value.data()) : 0;
    }

    void keep(const char* directory, const Field& field)
    {
        if (auto bytes = value(field, kLargestExifValue))
            m_out.m_entries.push_back({directory, field.tag, field.type, field.count, std::move(*bytes)});
    }

    void left_out(const char* kind, const Field& field)
    {
        const std::uint64_t size = std::uint64_t{type_size(field.type)} * field.count;
        m_out.m_left_out.push_back({kind, size > kLargestMetadataText ? static_cast<std::size_t>(size) : 0, size <= kLargestMetadataText});
    }

    void chunk(std::string_view type, std::uint64_t offset, std::uint32_t length)
    {
        if (length > kLargestMetadataText) {
            // Too large to read: say what is left out, when its keyword shows it.
            std::array<std::uint8_t, 80> start{};
            if (type == "eXIf")
                m_out.m_left_out.push_back({"EXIF", length, false});
            else if (read_at(m_fd, offset, std::min<std::size_t>(length, start.size()), start.data()))
                if (const auto kind = kind_of(reinterpret_cast<const char*>(start.data())); !kind.empty())
                    m_out.m_left_out.push_back({std::string(kind), length, false});
            return;
        }
        auto data = read_bytes(m_fd, offset, std::uint64_t{length} + 4, m_end);
        if (!data)
            return;
        // A chunk whose check value is wrong is damaged: passed over, as libpng does.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
        crc = crc32(crc, data->data(), length);
        if (crc != be32(data->data() + length))
            return;
        data->resize(length);
        if (type == "eXIf") {
            if (m_out.m_exif.empty())
                m_out.m_exif = std::move(*data);
            return;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
        const std::size_t keyword_end = bytes.find('\0');
        if (keyword_end == std::string_view::npos || keyword_end == 0 || keyword_end > 79)
            return;
        const std::string keyword(bytes.substr(0, keyword_end));
        std::string_view rest = bytes.substr(keyword_end + 1);
        bool compressed = type == "zTXt";
        const bool latin1 = type != "iTXt";
        if (type == "zTXt") {
            if (rest.empty() || rest[0] != 0)
                return;
            rest.remove_prefix(1);
        } else if (type == "iTXt") {
            // compression flag and method, language tag, translated keyword, text
            if (rest.size() < 2 || (rest[0] != 0 && rest[0] != 1) || (rest[0] == 1 && rest[1] != 0))
                return;
            compressed = rest[0] == 1;
            rest.remove_prefix(2);
            for (int skip = 0; skip < 2; ++skip) {
                const std::size_t end = rest.find('\0');
                if (end == std::string_view::npos)
                    return;
                rest.remove_prefix(end + 1);
            }
        }
        std::string text;
        if (compressed) {
            bool too_large = false;
            auto inflated = inflate_text(rest, kLargestMetadataText, too_large);
            if (!inflated) {
                if (const auto kind = kind_of(keyword); !kind.empty())
                    m_out.m_left_out.push_back({std::string(kind), too_large ? kLargestMetadataText + 1 : 0, !too_large});
                return;
            }
            text = std::move(*inflated);
        } else {
            text = rest;
        }
        take_text(keyword, latin1 ? latin1_to_utf8(text) : std::move(text));
    }

    // What kind of metadata a PNG text of this keyword carries; empty for plain text.
    static std::string_view kind_of(std::string_view keyword)
    {
        if (keyword == "XML:com.adobe.xmp" || keyword == "Raw profile type xmp")
            return "XMP";
        if (keyword == "Raw profile type exif" || keyword == "Raw profile type APP1")
            return "EXIF";
        if (keyword == "Raw profile type iptc" || keyword == "Raw profile type 8bim")
            return "IPTC";
        return {};
    }

    void take_text(const std::string& keyword, std::string text)
    {
        const std::string_view kind = kind_of(keyword);
        if (kind.empty()) {
            static const std::set<std::string, std::less<>> kept{"Title", "Author", "Description", "Copyright", "Creation Time"};
            if (kept.contains(keyword))
                m_out.m_text.emplace_back(keyword, std::move(text));
            return;
        }
        if (keyword == "XML:com.adobe.xmp") {
            if (m_out.m_xmp.empty())
                m_out.m_xmp = std::move(text);
            return;
        }
        auto bytes = raw_profile(text);
        if (!bytes) {
            m_out.m_left_out.push_back({std::string(kind), 0, true});
            return;
        }
        if (starts_with(*bytes, kExifHeader) && m_out.m_exif.empty())
            m_out.m_exif.assign(bytes->begin() + kExifHeader.size(), bytes->end());
        else if (starts_with(*bytes, kXmpHeader) && m_out.m_xmp.empty())
            m_out.m_xmp.assign(bytes->begin() + kXmpHeader.size(), bytes->end());
        else if (kind == "XMP" && m_out.m_xmp.empty())
            m_out.m_xmp.assign(bytes->begin(), bytes->end());
        else if (kind == "EXIF" && m_out.m_exif.empty())
            m_out.m_exif = std::move(*bytes);
        else if (kind == "IPTC" && m_out.m_iptc.empty())
            m_out.m_iptc = std::move(*bytes);
    }

    int m_fd;
    std::uint64_t m_end;
    FileMetadata& m_out;
};

FileMetadata FileMetadata::Read(int fd, PictureFormat format)
{
    FileMetadata metadata;
    MetadataGatherer gatherer(fd, metadata);
    try {
        if (format == PictureFormat::kTiff)
            gatherer.Tiff();
        else if (format == PictureFormat::kPng)
            gatherer.Png();
    } catch (const std::bad_alloc&) {
        return {}; // the pixels need the memory more
    }
    return metadata;
}

bool FileMetadata::Empty() const
{
    return m_exif.empty() && m_entries.empty() && m_xmp.empty() && m_iptc.empty() && m_text.empty() && m_left_out.empty();
}

namespace {

// The XMP toolkit is shared by the whole program; the two decodes of a picture opened in the
// window read metadata at the same time.
void lock_xmp(void* mutex, bool lock)
{
    if (lock)
        static_cast<std::mutex*>(mutex)->lock();
    else
        static_cast<std::mutex*>(mutex)->unlock();
}

void start_exiv2()
{
    static std::mutex xmp_mutex;
    static const bool started = [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpProperties::registerNs("http://ns.adobe.com/xmp/note/", "xmpNote");
        return Exiv2::XmpParser::initialize(lock_xmp, &xmp_mutex);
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
// describe how the source stored its pixels, upright and of the JPEG's size.
void fit_exif(Exiv2::ExifData& exif, std::int64_t width, std::int64_t height)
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
    if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end())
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
    for (const auto& [keyword, value] : text) {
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

// XMP too large for one segment, split as extended XMP: its largest properties move, one by one,
// into a packet of their own until what is left fits; that packet goes into segments named by
// its MD5 checksum, which the first packet gives. False when even the rest does not fit.
bool split_xmp(const Exiv2::XmpData& xmp, PictureMetadata& out)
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
        return Exiv2::XmpParser::encode(packet, main, kTightXmp, 0) == 0 && packet.size() + kXmpHeader.size() <= kLargestJpegSegment;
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
    if (!fits || Exiv2::XmpParser::encode(rest, extension, kTightXmp | Exiv2::XmpParser::omitPacketWrapper, 0) != 0)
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

std::shared_ptr<const PictureMetadata> FileMetadata::ForJpeg(std::int64_t width, std::int64_t height) const
{
    if (Empty())
        return nullptr;
    auto out = std::make_shared<PictureMetadata>();
    out->left_out = m_left_out;
    try {
        start_exiv2();
    } catch (...) {
        return nullptr;
    }
    auto damaged = [&](const char* kind) { out->left_out.push_back({kind, 0, true}); };
    auto too_large = [&](const char* kind, std::size_t bytes) { out->left_out.push_back({kind, bytes, false}); };

    // Each kind is read on its own: one that is damaged is left out, and the others go on.
    if (!m_exif.empty() || !m_entries.empty()) {
        try {
            Exiv2::ExifData exif;
            Exiv2::ByteOrder order = m_big_endian ? Exiv2::bigEndian : Exiv2::littleEndian;
            if (!m_exif.empty()) {
                order = Exiv2::ExifParser::decode(exif, m_exif.data(), static_cast<std::uint32_t>(m_exif.size()));
                if (order == Exiv2::invalidByteOrder)
                    order = Exiv2::littleEndian;
            }
            for (const Entry& entry : m_entries) {
                auto value = Exiv2::Value::create(entry.type == 13 ? Exiv2::unsignedLong : static_cast<Exiv2::TypeId>(entry.type));
                if (value->read(entry.value.data(), static_cast<long>(entry.value.size()), order) == 0)
                    exif.add(Exiv2::ExifKey(entry.tag, entry.directory), value.get());
            }
            fit_exif(exif, width, height);
            if (exif.empty()) {
                damaged("EXIF");
            } else {
                Exiv2::Blob blob;
                Exiv2::ExifParser::encode(blob, order, exif);
                if (blob.size() + kExifHeader.size() > kLargestJpegSegment) {
                    drop_maker_note(exif); // a maker's note is what makes EXIF large, when anything does
                    blob.clear();
                    Exiv2::ExifParser::encode(blob, order, exif);
                }
                if (blob.size() + kExifHeader.size() > kLargestJpegSegment)
                    too_large("EXIF", blob.size() + kExifHeader.size());
                else
                    out->exif = segment(kExifHeader, blob.data(), blob.size());
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            damaged("EXIF");
        }
    }

    if (!m_xmp.empty() || !m_text.empty()) {
        try {
            Exiv2::XmpData xmp;
            if (!m_xmp.empty() && Exiv2::XmpParser::decode(xmp, m_xmp) != 0) {
                xmp.clear();
                damaged("XMP");
            }
            for (const char* key : {"Xmp.tiff.Orientation"})
                if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end())
                    xmp[key] = "1";
            for (const auto& [key, size] : {std::pair{"Xmp.exif.PixelXDimension", width}, {"Xmp.exif.PixelYDimension", height},
                                            {"Xmp.tiff.ImageWidth", width}, {"Xmp.tiff.ImageLength", height}})
                if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end())
                    xmp[key] = std::to_string(size);
            add_png_text(xmp, m_text);
            if (!xmp.empty()) {
                std::string packet;
                // Compact at first, with room to edit it in place; without any spare space when
                // that is too large.
                const bool encoded = Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) == 0;
                if (encoded && packet.size() + kXmpHeader.size() > kLargestJpegSegment)
                    Exiv2::XmpParser::encode(packet, xmp, kTightXmp, 0);
                if (!encoded)
                    damaged("XMP");
                else if (packet.size() + kXmpHeader.size() <= kLargestJpegSegment)
                    out->xmp = segment(kXmpHeader, reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
                else if (!split_xmp(xmp, *out))
                    too_large("XMP", packet.size());
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            damaged("XMP");
        }
    }

    if (!m_iptc.empty()) {
        try {
            const std::uint8_t* data = m_iptc.data();
            std::size_t size = m_iptc.size();
            if (starts_with(m_iptc, kPhotoshopHeader)) {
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
                damaged("IPTC");
            } else {
                const Exiv2::DataBuf block = Exiv2::Photoshop::setIptcIrb(nullptr, 0, iptc);
                const auto block_size = static_cast<std::size_t>(block.size_);
                if (block_size + kPhotoshopHeader.size() > kLargestJpegSegment)
                    too_large("IPTC", block_size);
                else if (block_size > 0)
                    out->iptc = segment(kPhotoshopHeader, block.pData_, block_size);
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            damaged("IPTC");
        }
    }
    return out;
}

} // namespace fw
