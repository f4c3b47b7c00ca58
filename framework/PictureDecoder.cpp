#include "framework/PictureDecoder.h"

#include "framework/Error.h"
#include "framework/Handles.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fw {
namespace {

constexpr std::size_t kChunkSize = 1 << 20;

std::string display_name(const std::string& path)
{
    GCharPtr name(g_filename_display_basename(path.c_str()));
    return name.get();
}

class OpenError : public Error {
public:
    OpenError(const std::string& path, const std::string& cause)
        : Error("Could not open “" + display_name(path) + "”.", cause) {}
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

std::string cause_of_errno(int error)
{
    switch (error) {
    case ENOENT: return "The file does not exist (it may have been moved or deleted).";
    case EACCES:
    case EPERM: return "You do not have permission to read the file.";
    case EISDIR: return "It is a folder, not a file.";
    default: return std::string("The file cannot be read: ") + std::strerror(error) + ".";
    }
}

// The loader module for the content, decided by the file's first bytes and never by its name.
const char* loader_for(std::string_view head)
{
    using namespace std::string_view_literals;
    if (head.starts_with("\x89PNG\r\n\x1a\n"sv))
        return "png";
    if (head.starts_with("BM"sv))
        return "bmp";
    if (head.starts_with("II*\0"sv) || head.starts_with("MM\0*"sv))
        return "tiff";
    return nullptr;
}

struct SizeCheck {
    int width = 0;
    int height = 0;
    bool refused = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) noexcept
{
    auto* check = static_cast<SizeCheck*>(data);
    check->width = width;
    check->height = height;
    if (width <= 0 || height <= 0 || std::int64_t{width} * height > Picture::MaximumPixels()) {
        // A size of zero makes every loader stop before it allocates the picture.
        check->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

std::string size_text(std::int64_t width, std::int64_t height)
{
    return std::to_string(width) + " × " + std::to_string(height) + " pixels";
}

std::vector<std::uint8_t> icc_profile_of(GdkPixbuf* pixbuf)
{
    const char* encoded = gdk_pixbuf_get_option(pixbuf, "icc-profile");
    if (!encoded)
        return {};
    gsize length = 0;
    GCharPtr bytes(reinterpret_cast<gchar*>(g_base64_decode(encoded, &length)));
    auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.get());
    return {begin, begin + length};
}

std::uint32_t big_endian32(const unsigned char* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The ICC profile of a PNG's iCCP chunk, which comes before the pixels and so within the first
// bytes read; the PNG loader does not hand it over.
std::vector<std::uint8_t> png_icc_profile(std::string_view head)
{
    std::size_t at = 8;
    while (at + 8 <= head.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(head.data() + at);
        const std::uint32_t length = big_endian32(p);
        const std::string_view type(head.data() + at + 4, 4);
        if (type == "IDAT" || type == "IEND" || length > head.size() - at - 8)
            break;
        if (type == "iCCP") {
            const std::string_view data(head.data() + at + 8, length);
            const auto name_end = data.find('\0');
            if (name_end == std::string_view::npos || name_end + 2 > data.size() || data[name_end + 1] != 0)
                break;
            const auto* compressed = reinterpret_cast<const Bytef*>(data.data() + name_end + 2);
            const auto compressed_size = static_cast<uLong>(data.size() - name_end - 2);
            // A profile states its own size in its first four bytes; inflate those first.
            std::vector<std::uint8_t> profile(4);
            uLongf size = 4;
            if (uncompress(profile.data(), &size, compressed, compressed_size) == Z_DATA_ERROR || size < 4)
                break;
            const std::uint32_t declared = big_endian32(profile.data());
            if (declared < 128 || declared > (64u << 20))
                break;
            profile.resize(declared);
            size = declared;
            if (uncompress(profile.data(), &size, compressed, compressed_size) != Z_OK || size != declared)
                break;
            return profile;
        }
        at += 12 + length;
    }
    return {};
}

// Whether the PNG stream ends with its IEND chunk; the PNG loader accepts a file cut short.
bool png_is_complete(std::string_view tail) { return tail.find("IEND") != std::string_view::npos; }

// Whether a BMP file holds all the pixel rows its header promises; the BMP loader accepts a file
// cut short. Compressed pixels must end with the end-of-bitmap code.
bool bmp_is_complete(std::string_view head, std::string_view tail, std::uint64_t file_size)
{
    if (head.size() < 34)
        return false;
    auto le = [&](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(head[at + static_cast<std::size_t>(i)]);
        return value;
    };
    const std::uint32_t compression = le(30, 4);
    if (compression == 1 || compression == 2)
        return tail.find(std::string_view("\0\1", 2)) != std::string_view::npos;
    if (compression != 0 && compression != 3 && compression != 6)
        return true; // embedded JPEG or PNG: their own decoders judge
    const std::uint64_t width = le(18, 4), bits = le(28, 2);
    const auto height = static_cast<std::int32_t>(le(22, 4));
    const std::uint64_t stride = (width * bits + 31) / 32 * 4;
    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
    return file_size >= le(10, 4) + stride * rows;
}

// Whether the TIFF loader's alpha comes premultiplied: libtiff premultiplies the alpha of colour
// pictures but hands over that of grey ones as stored.
bool tiff_alpha_is_premultiplied(const std::string& path)
{
    TIFFErrorHandler previous_error = TIFFSetErrorHandler(nullptr);
    TIFFErrorHandler previous_warning = TIFFSetWarningHandler(nullptr);
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    if (TIFF* tiff = TIFFOpen(path.c_str(), "rm")) {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFClose(tiff);
    }
    TIFFSetErrorHandler(previous_error);
    TIFFSetWarningHandler(previous_warning);
    return photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE;
}

// Copies the loader's RGB or RGBA rows into premultiplied native ARGB.
PicturePtr picture_from_pixbuf(GdkPixbuf* pixbuf, bool premultiplied)
{
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);

    auto picture = std::make_shared<Picture>(width, height);
    for (int y = 0; y < height; ++y) {
        const guint8* in = pixels + y * stride;
        std::uint32_t* out = picture->Row(y);
        if (has_alpha) {
            for (int x = 0; x < width; ++x, in += channels) {
                const std::uint32_t a = in[3];
                auto premultiply = [a, premultiplied](std::uint32_t c) {
                    return premultiplied ? std::min(c, a) : (c * a + 127) / 255;
                };
                out[x] = a << 24 | premultiply(in[0]) << 16 | premultiply(in[1]) << 8 | premultiply(in[2]);
            }
        } else {
            for (int x = 0; x < width; ++x, in += channels)
                out[x] = 0xFF000000u | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        }
    }
    return picture;
}

} // namespace

PicturePtr DecodePictureFile(const std::string& path)
{
    // Non-blocking, so that a named pipe chosen by mistake cannot hang the program.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        throw OpenError(path, cause_of_errno(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        throw OpenError(path, cause_of_errno(errno));
    if (S_ISDIR(info.st_mode))
        throw OpenError(path, cause_of_errno(EISDIR));
    if (!S_ISREG(info.st_mode))
        throw OpenError(path, "It is not a regular file, so it cannot hold a picture.");

    std::vector<char> chunk(kChunkSize);
    auto read_some = [&]() -> ssize_t {
        ssize_t n;
        do
            n = ::read(file.get(), chunk.data(), chunk.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            throw OpenError(path, cause_of_errno(errno));
        return n;
    };

    ssize_t length = read_some();
    if (length == 0)
        throw OpenError(path, "The file is empty.");
    const char* module = loader_for(std::string_view(chunk.data(), static_cast<std::size_t>(length)));
    if (!module)
        throw OpenError(path, "It is not a BMP, PNG or TIFF picture.");

    GError* raw_error = nullptr;
    auto loader = GRef<GdkPixbufLoader>::Adopt(gdk_pixbuf_loader_new_with_type(module, &raw_error));
    GErrorPtr error(raw_error);
    if (!loader)
        throw OpenError(path, "This computer has no decoder for " + std::string(module) + " pictures.");
    SizeCheck size;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &size);

    const std::string_view kind(module);
    const std::string head(chunk.data(), static_cast<std::size_t>(length));
    std::string tail;
    std::uint64_t file_size = 0;
    bool written = true;
    while (written && length > 0) {
        file_size += static_cast<std::uint64_t>(length);
        // Only the last bytes matter, to see how the file ends.
        const auto keep = std::min<std::size_t>(static_cast<std::size_t>(length), 64);
        tail.append(chunk.data() + length - static_cast<long>(keep), keep);
        if (tail.size() > 64)
            tail.erase(0, tail.size() - 64);
        raw_error = nullptr;
        written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(chunk.data()),
                                          static_cast<gsize>(length), &raw_error);
        error.reset(raw_error);
        if (written)
            length = read_some();
    }
    raw_error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
    if (!error)
        error.reset(raw_error);
    else if (raw_error)
        g_error_free(raw_error);

    if (size.refused && size.width > 0 && size.height > 0)
        throw OpenError(path, "The picture is " + size_text(size.width, size.height) +
                                  ", more than this computer can hold (at most " +
                                  std::to_string(Picture::MaximumPixels() / 1'000'000) + " megapixels).");
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (size.refused || !written || !closed || !decoded || (kind == "png" && !png_is_complete(tail)) ||
        (kind == "bmp" && !bmp_is_complete(head, tail, file_size)))
        throw OpenError(path, "The picture is damaged or cut short.");

    auto oriented = GRef<GdkPixbuf>::Adopt(gdk_pixbuf_apply_embedded_orientation(decoded));
    GdkPixbuf* upright = oriented ? oriented.get() : decoded;
    const bool premultiplied = kind == "tiff" && gdk_pixbuf_get_has_alpha(upright) && tiff_alpha_is_premultiplied(path);
    auto picture = picture_from_pixbuf(upright, premultiplied);
    picture->SetIccProfile(kind == "png" ? png_icc_profile(head) : icc_profile_of(upright));
    return picture;
}

} // namespace fw
