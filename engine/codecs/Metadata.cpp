// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/Metadata.h"

#include "engine/codecs/FileBytes.h"
#include "engine/codecs/Limits.h"
#include "engine/codecs/PngText.h"
#include "engine/core/Translation.h"

#include <glib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <set>
#include <string_view>

namespace engine {
namespace {

using namespace std::string_view_literals;

// The largest EXIF value, IPTC block and PNG chunk of EXIF read: a JPEG segment holds 64 KiB,
// and a source's block may shrink when its thumbnail is dropped, but not from a megabyte.
constexpr std::size_t kLargestExifValue = 65536;
constexpr std::size_t kLargestBlock = 1u << 20;
// Directories of more entries than this are damaged (TIFF's EXIF directories hold a few dozen).
constexpr std::uint16_t kMostEntries = 1024;


std::optional<std::vector<std::uint8_t>> read_bytes(int fd, std::uint64_t offset, std::uint64_t size, std::uint64_t end)
{
    if (offset > end || size > end - offset)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!ReadFileBytes(fd, offset, bytes.data(), bytes.size()))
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
    MetadataGatherer(int fd, FileMetadata& out) : m_fd(fd), m_end(FileSize(fd)), m_out(out) {}

    void Tiff(std::uint64_t page_directory)
    {
        std::array<std::uint8_t, 8> header;
        if (!ReadFileBytes(m_fd, 0, header.data(), header.size()))
            return;
        m_out.big_endian = header[0] == 'M';
        if (u16(&header[2]) != 42) // BigTIFF's metadata is not read
            return;
        std::uint32_t exif_directory = 0, gps_directory = 0;
        const std::uint64_t first = page_directory ? page_directory : u32(&header[4]);
        if (first > 0xFFFFFFFFu)
            return;
        for (const Field& field : directory(static_cast<std::uint32_t>(first))) {
            switch (field.tag) {
            case 270: case 271: case 272: case 274: case 282: case 283: case 296: // description, make, model, orientation, resolution
            case 305: case 306: case 315: case 33432:                              // software, date, artist, copyright
                keep("Image", field);
                break;
            case 34665: exif_directory = pointer(field); break;
            case 34853: gps_directory = pointer(field); break;
            case 700:
                if (auto xmp = value(field, kLargestMetadataText))
                    m_out.xmp.assign(xmp->begin(), xmp->end());
                else
                    left_out("XMP", field);
                break;
            case 33723:
                if (auto iptc = value(field, kLargestBlock))
                    m_out.iptc = std::move(*iptc);
                else
                    left_out("IPTC", field);
                break;
            default: break;
            }
        }
        // The EXIF directory's pointer to its interoperability directory, and the maker's note
        // (whose own pointers count from the file's start), would point to nothing once moved.
        // Some writers put the GPS directory's pointer there, not in the first directory.
        for (const Field& field : directory(exif_directory)) {
            if (field.tag == 34853 && gps_directory == 0)
                gps_directory = pointer(field);
            else if (!is_pointer(field.tag) && field.tag != 37500)
                keep("Photo", field);
        }
        for (const Field& field : directory(gps_directory))
            if (!is_pointer(field.tag))
                keep("GPSInfo", field);
        // Tags that most writers set whatever the picture (its orientation, applied to the
        // pixels; its resolution; the writing program) are no reason for metadata on their own.
        const bool incidental = std::all_of(m_out.entries.begin(), m_out.entries.end(), [](const FileMetadata::Entry& entry) {
            return entry.directory == "Image" && (entry.tag == 274 || entry.tag == 282 || entry.tag == 283 || entry.tag == 296 ||
                                                  entry.tag == 305);
        });
        if (incidental)
            m_out.entries.clear();
    }

    void Png()
    {
        std::uint64_t offset = 8;
        std::array<std::uint8_t, 8> header;
        while (ReadFileBytes(m_fd, offset, header.data(), header.size())) {
            const std::uint32_t length = BigEndian32(&header[0]);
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
        return static_cast<std::uint16_t>(m_out.big_endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
    }
    std::uint32_t u32(const std::uint8_t* p) const
    {
        return m_out.big_endian ? BigEndian32(p) : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }

    std::vector<Field> directory(std::uint32_t offset) const
    {
        std::array<std::uint8_t, 2> count_bytes;
        if (offset < 8 || !ReadFileBytes(m_fd, offset, count_bytes.data(), 2))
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
        if (field.count != 1)
            return 0;
        if (field.type == 3) // a short offset: unusual, but what it says is clear
            return u16(field.inline_value.data());
        return field.type == 4 || field.type == 13 ? u32(field.inline_value.data()) : 0;
    }

    // Tags whose value is the offset of a directory in this file: copied as they are, they would
    // point to nothing (or to anything) in the JPEG.
    static bool is_pointer(std::uint16_t tag) { return tag == 34665 || tag == 34853 || tag == 40965 || tag == 330; }

    void keep(const char* directory, const Field& field)
    {
        if (auto bytes = value(field, kLargestExifValue))
            m_out.entries.push_back({directory, field.tag, field.type, field.count, std::move(*bytes)});
    }

    void left_out(const char* kind, const Field& field)
    {
        const std::uint64_t size = std::uint64_t{type_size(field.type)} * field.count;
        m_out.left_out.push_back({kind, size > kLargestMetadataText ? static_cast<std::size_t>(size) : 0, size <= kLargestMetadataText});
    }

    void chunk(std::string_view type, std::uint64_t offset, std::uint32_t length)
    {
        // Only the first chunk of each kind is read, and a text only when its keyword is one the
        // program carries: a file of many large texts costs no more than its keywords.
        std::string_view kind = "EXIF";
        if (type != "eXIf") {
            std::array<char, 80> start{};
            if (!ReadFileBytes(m_fd, offset, start.data(), std::min<std::size_t>(length, start.size())))
                return;
            const std::string_view keyword(start.data(), ::strnlen(start.data(), start.size()));
            kind = kind_of(keyword);
            if (kind.empty() && !(kPlainTexts.contains(keyword) && !has_text(keyword)))
                return;
        }
        if ((kind == "EXIF" && !m_out.exif.empty()) || (kind == "XMP" && !m_out.xmp.empty()) ||
            (kind == "IPTC" && !m_out.iptc.empty()))
            return;
        if (length > kLargestMetadataText) {
            if (!kind.empty()) // too large to read: say what is left out
                m_out.left_out.push_back({std::string(kind), length, false});
            return;
        }
        auto data = read_bytes(m_fd, offset, std::uint64_t{length} + 4, m_end);
        if (!data)
            return;
        // A chunk whose check value is wrong is damaged: passed over, as libpng does, and said
        // when it is of a kind the JPEG would carry. (Not in the fuzz build, whose readers all let
        // checksums pass, so that mutated bytes reach the metadata's parsers.)
#ifndef KORVANTILE_FUZZING
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
        crc = crc32(crc, data->data(), length);
        if (crc != BigEndian32(data->data() + length)) {
            if (!kind.empty())
                m_out.left_out.push_back({std::string(kind), 0, true});
            return;
        }
#endif
        data->resize(length);
        if (type == "eXIf") {
            if (m_out.exif.empty())
                m_out.exif = std::move(*data);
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
            auto inflated = InflatePngText(rest, kLargestMetadataText, too_large);
            if (!inflated) {
                if (!kind.empty()) // too large once inflated (its size then unknown), or damaged
                    m_out.left_out.push_back({std::string(kind), 0, !too_large});
                return;
            }
            text = std::move(*inflated);
        } else {
            text = rest;
        }
        take_text(keyword, latin1 ? Latin1ToUtf8(text) : std::move(text));
    }

    // The plain texts of PNG that the program carries (into XMP).
    static inline const std::set<std::string, std::less<>> kPlainTexts{"Title", "Author", "Description", "Copyright",
                                                                       "Creation Time"};
    bool has_text(std::string_view keyword) const
    {
        return std::any_of(m_out.text.begin(), m_out.text.end(), [&](const auto& text) { return text.first == keyword; });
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
            // International text that is not UTF-8 is damaged: left out on its own, so that it
            // cannot spoil the XMP it would go into.
            if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
                m_out.left_out.push_back({"PNG text", 0, true});
            else
                m_out.text.emplace_back(keyword, std::move(text));
            return;
        }
        if (keyword == "XML:com.adobe.xmp") {
            if (m_out.xmp.empty())
                m_out.xmp = std::move(text);
            return;
        }
        auto bytes = RawProfileOfText(text);
        if (!bytes) {
            m_out.left_out.push_back({std::string(kind), 0, true});
            return;
        }
        if (StartsWith(*bytes, kExifHeader) && m_out.exif.empty())
            m_out.exif.assign(bytes->begin() + kExifHeader.size(), bytes->end());
        else if (StartsWith(*bytes, kXmpHeader) && m_out.xmp.empty())
            m_out.xmp.assign(bytes->begin() + kXmpHeader.size(), bytes->end());
        else if (kind == "XMP" && m_out.xmp.empty())
            m_out.xmp.assign(bytes->begin(), bytes->end());
        else if (kind == "EXIF" && m_out.exif.empty())
            m_out.exif = std::move(*bytes);
        else if (kind == "IPTC" && m_out.iptc.empty())
            m_out.iptc = std::move(*bytes);
    }

    int m_fd;
    std::uint64_t m_end;
    FileMetadata& m_out;
};

FileMetadata FileMetadata::Read(int fd, PictureFormat format, std::uint64_t tiff_directory)
{
    FileMetadata metadata;
    MetadataGatherer gatherer(fd, metadata);
    try {
        if (format == PictureFormat::kTiff) {
            metadata.turned_upright = true;
            gatherer.Tiff(tiff_directory);
        }
        else if (format == PictureFormat::kPng)
            gatherer.Png();
    } catch (const std::bad_alloc&) {
        return {}; // the pixels need the memory more
    }
    return metadata;
}

int FileMetadata::ExifOrientation() const
{
    // A TIFF header and its first directory, whose entries are sorted by tag.
    if (exif.size() < 8 || !(StartsWith(exif, std::string_view("II*\0", 4)) || StartsWith(exif, std::string_view("MM\0*", 4))))
        return 1;
    const bool big = exif[0] == 'M';
    auto number = [&](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= std::uint32_t{exif[at + static_cast<std::size_t>(i)]} << (8 * (big ? bytes - 1 - i : i));
        return value;
    };
    const std::size_t directory = number(4, 4);
    if (directory > exif.size() - 2)
        return 1;
    const std::size_t count = number(directory, 2);
    for (std::size_t i = 0; i < count && directory + 2 + 12 * (i + 1) <= exif.size(); ++i) {
        const std::size_t entry = directory + 2 + 12 * i;
        if (number(entry, 2) != 0x0112)
            continue;
        const std::uint32_t value = number(entry + 2, 2) == 3 && number(entry + 4, 4) == 1 ? number(entry + 8, 2) : 1;
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

bool FileMetadata::Empty() const
{
    return exif.empty() && entries.empty() && xmp.empty() && iptc.empty() && text.empty() && left_out.empty();
}

std::shared_ptr<const PictureMetadata> FileMetadata::ForJpeg(std::int64_t width, std::int64_t height) const
{
    if (Empty())
        return nullptr;
    using Make = PictureMetadata* (*)(const FileMetadata&, std::int64_t, std::int64_t);
    // The module beside this library, loaded once; without it the JPEG has no metadata, and the
    // picture says why.
    struct Module {
        Make make = nullptr;
        std::string unavailable;
    };
    static const Module module = [] {
        Dl_info self{};
        if (!::dladdr(reinterpret_cast<void*>(&FileMetadata::Read), &self) || !self.dli_fname)
            return Module{nullptr, Tr("the program's own folder cannot be found")};
        std::string path = self.dli_fname;
        path = path.substr(0, path.rfind('/') + 1) + "libkorvantile-metadata.so";
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const auto make = handle ? reinterpret_cast<Make>(::dlsym(handle, "korvantile_jpeg_metadata")) : Make{};
        if (!make) {
            const char* why = ::dlerror();
            return Module{nullptr, Format(Tr("the module that writes it, “{0}”, could not be loaded: {1}"),
                                          {path, why ? why : Tr("it holds no metadata writer")})};
        }
        return Module{make, {}};
    }();
    if (!module.make) {
        auto none = std::make_shared<PictureMetadata>();
        none->unavailable = module.unavailable;
        return none;
    }
    return std::shared_ptr<const PictureMetadata>(module.make(*this, width, height));
}

} // namespace engine
