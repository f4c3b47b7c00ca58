#include "framework/PictureDecoder.h"

#include "framework/Error.h"
#include "framework/Handles.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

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

// Copies the loader's RGB or straight-alpha RGBA rows into premultiplied native ARGB.
PicturePtr picture_from_pixbuf(GdkPixbuf* pixbuf)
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
                auto premultiply = [a](std::uint32_t c) { return (c * a + 127) / 255; };
                out[x] = a << 24 | premultiply(in[0]) << 16 | premultiply(in[1]) << 8 | premultiply(in[2]);
            }
        } else {
            for (int x = 0; x < width; ++x, in += channels)
                out[x] = 0xFF000000u | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        }
    }
    picture->SetIccProfile(icc_profile_of(pixbuf));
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

    bool written = true;
    while (written && length > 0) {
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
    if (size.refused || !written || !closed || !decoded)
        throw OpenError(path, "The picture is damaged or cut short.");

    auto oriented = GRef<GdkPixbuf>::Adopt(gdk_pixbuf_apply_embedded_orientation(decoded));
    return picture_from_pixbuf(oriented ? oriented.get() : decoded);
}

} // namespace fw
