#include "framework/BmpDecoder.h"

#include "framework/OpenError.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <unistd.h>
#include <vector>

namespace fw {
namespace {

constexpr std::size_t kChunkSize = 1 << 20;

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
        // A size of zero makes the loader stop before it allocates the picture.
        check->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

std::uint32_t little_endian(std::string_view bytes, std::size_t at, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// What the file and info headers say, in either layout: the old OS/2 one (12 bytes, 16-bit sizes)
// or Windows' (40 bytes and up).
struct Header {
    std::uint32_t data_offset = 0;
    std::uint32_t info_size = 0;
    std::int64_t width = 0;
    std::int64_t height = 0; // rows, whichever way they run
    std::uint32_t bits = 0;
    std::uint32_t compression = 0;
    std::uint32_t colours = 0;
};

std::optional<Header> read_header(std::string_view head)
{
    if (head.size() < 26)
        return std::nullopt;
    auto le = [head](std::size_t at, int bytes) { return little_endian(head, at, bytes); };
    Header header;
    header.data_offset = le(10, 4);
    header.info_size = le(14, 4);
    if (header.info_size == 12) {
        header.width = le(18, 2);
        header.height = le(20, 2);
        header.bits = le(24, 2);
        return header;
    }
    if (head.size() < 34)
        return std::nullopt;
    header.width = static_cast<std::int32_t>(le(18, 4));
    header.height = static_cast<std::int32_t>(le(22, 4));
    header.height = header.height < 0 ? -header.height : header.height;
    header.bits = le(28, 2);
    header.compression = le(30, 4);
    header.colours = head.size() >= 50 && header.info_size >= 40 ? le(46, 4) : 0;
    return header;
}

// Whether the run-length coded pixels from `offset` on describe every row: they end with the
// end-of-bitmap code, or with the last row complete. The loader accepts a stream cut short and
// leaves the rows it never got empty.
bool rle_complete(int fd, const Header& header)
{
    const bool rle4 = header.compression == 2;
    std::vector<unsigned char> block(1 << 16);
    std::size_t have = 0, at = 0;
    off_t offset = header.data_offset;
    // The next byte of the stream, or -1 at its end.
    auto next = [&]() -> int {
        if (at == have) {
            ssize_t n;
            do
                n = ::pread(fd, block.data(), block.size(), offset);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return -1;
            offset += n;
            have = static_cast<std::size_t>(n);
            at = 0;
        }
        return block[at++];
    };
    std::int64_t x = 0, y = 0;
    while (y < header.height) {
        const int count = next(), code = next();
        if (code < 0)
            return y == header.height - 1 && x >= header.width;
        if (count > 0) {
            x += count;
        } else if (code == 0) { // end of row
            x = 0;
            ++y;
        } else if (code == 1) { // end of bitmap: the rest stays background
            return true;
        } else if (code == 2) { // move right and down
            const int dx = next(), dy = next();
            if (dy < 0)
                return false;
            x += dx;
            y += dy;
        } else { // `code` pixels as they are, padded to two bytes
            const int bytes = rle4 ? (code + 1) / 2 : code;
            for (int i = 0; i < bytes + (bytes & 1); ++i)
                if (next() < 0)
                    return false;
            x += code;
        }
    }
    return true;
}

// Whether the file holds all the pixel rows its header promises; the loader accepts a file cut
// short.
bool is_complete(int fd, const Header& header, std::uint64_t file_size)
{
    if (header.compression == 1 || header.compression == 2)
        return rle_complete(fd, header);
    if (header.compression != 0 && header.compression != 3 && header.compression != 6)
        return true; // embedded JPEG or PNG: their own decoders judge
    const std::uint64_t stride = (static_cast<std::uint64_t>(header.width) * header.bits + 31) / 32 * 4;
    return file_size >= header.data_offset + stride * static_cast<std::uint64_t>(header.height);
}

// Copies the loader's RGB or straight-alpha RGBA rows into premultiplied native ARGB.
PicturePtr picture_from_pixbuf(GdkPixbuf* pixbuf)
{
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);

    auto picture = std::make_shared<Picture>(width, height);
    for (int y = 0; y < height; ++y) {
        const guint8* in = pixels + y * stride;
        std::uint32_t* out = picture->Row(y);
        if (gdk_pixbuf_get_has_alpha(pixbuf)) {
            for (int x = 0; x < width; ++x, in += channels)
                out[x] = PremultipliedPixel(in[0], in[1], in[2], in[3]);
        } else {
            for (int x = 0; x < width; ++x, in += channels)
                out[x] = 0xFF000000u | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        }
    }
    return picture;
}

// The common BMP, 24 or 32 bits a pixel without compression or alpha, read straight into the
// picture row by row. Nothing when the file is of another kind.
PicturePtr decode_plain(int fd, const std::string& path, std::string_view head)
{
    if (head.size() < 54 || little_endian(head, 14, 4) < 40 || little_endian(head, 26, 2) != 1 ||
        little_endian(head, 30, 4) != 0)
        return nullptr;
    const std::uint32_t bits = little_endian(head, 28, 2);
    const auto width = static_cast<std::int32_t>(little_endian(head, 18, 4));
    const auto stored_height = static_cast<std::int32_t>(little_endian(head, 22, 4));
    if ((bits != 24 && bits != 32) || width <= 0 || stored_height == 0 || stored_height == INT32_MIN)
        return nullptr;
    const bool top_down = stored_height < 0;
    const std::int64_t height = top_down ? -std::int64_t{stored_height} : stored_height;
    CheckDeclaredSize(path, width, height, static_cast<int>(bits), FileSize(fd), Expansion::kNone);

    auto picture = std::make_shared<Picture>(width, height);
    const std::size_t stride = (std::size_t{static_cast<std::uint32_t>(width)} * bits + 31) / 32 * 4;
    const std::size_t rows_per_read = std::max<std::size_t>(1, (1u << 20) / stride);
    std::vector<unsigned char> buffer(stride * rows_per_read);
    off_t offset = little_endian(head, 10, 4);
    for (std::int64_t row = 0; row < height;) {
        const auto rows = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(rows_per_read), height - row));
        std::size_t got = 0;
        while (got < rows * stride) {
            const ssize_t n = ::pread(fd, buffer.data() + got, rows * stride - got, offset + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw OpenError(path, "The picture is damaged or cut short.");
            got += static_cast<std::size_t>(n);
        }
        offset += static_cast<off_t>(got);
        for (std::size_t r = 0; r < rows; ++r, ++row) {
            const unsigned char* in = buffer.data() + r * stride;
            std::uint32_t* out = picture->Row(top_down ? row : height - 1 - row);
            const std::size_t step = bits / 8;
            for (std::int32_t x = 0; x < width; ++x, in += step)
                out[x] = 0xFF000000u | std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0];
        }
    }
    return picture;
}

// Refuses from the header a size the file cannot hold, before the loader allocates it.
void check_header(int fd, const std::string& path, std::string_view head)
{
    if (head.size() < 26)
        return; // the loader finds it cut short
    // The loader takes memory for the header, the colour table and everything up to the pixels as
    // declared, so none of them may be larger than the file.
    const std::uint64_t file_bytes = FileSize(fd);
    const auto header = read_header(head);
    if (!header)
        return;
    if (header->data_offset >= file_bytes || header->info_size >= file_bytes ||
        std::uint64_t{header->colours} * 4 >= file_bytes)
        throw OpenError(path, "The picture is damaged or cut short.");
    const std::uint32_t compression = header->compression;
    const std::uint64_t expansion = compression == 1   ? Expansion::kRle8
                                    : compression == 2 ? Expansion::kRle4
                                    : compression == 4 || compression == 5 ? Expansion::kDeflate
                                                                           : Expansion::kNone;
    CheckDeclaredSize(path, header->width, header->height, static_cast<int>(std::max<std::uint32_t>(header->bits, 1)),
                      file_bytes, expansion);
}

} // namespace

PicturePtr DecodeBmp(int fd, const std::string& path, std::string_view head)
{
    if (auto picture = decode_plain(fd, path, head))
        return picture;
    check_header(fd, path, head);

    GError* raw_error = nullptr;
    auto loader = GRef<GdkPixbufLoader>::Adopt(gdk_pixbuf_loader_new_with_type("bmp", &raw_error));
    GErrorPtr error(raw_error);
    if (!loader)
        throw OpenError(path, "This computer has no decoder for BMP pictures.");
    SizeCheck size;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &size);

    std::vector<char> chunk(head.begin(), head.end());
    chunk.resize(std::max(kChunkSize, head.size()));
    auto length = static_cast<ssize_t>(head.size());
    std::uint64_t file_size = 0;
    bool written = true;
    while (written && length > 0) {
        file_size += static_cast<std::uint64_t>(length);
        raw_error = nullptr;
        written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(chunk.data()),
                                          static_cast<gsize>(length), &raw_error);
        error.reset(raw_error);
        if (written) {
            do
                length = ::read(fd, chunk.data(), chunk.size());
            while (length < 0 && errno == EINTR);
            if (length < 0)
                throw OpenError(path, "The file cannot be read.");
        }
    }
    raw_error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
    if (raw_error)
        g_error_free(raw_error);

    if (size.refused && size.width > 0 && size.height > 0)
        throw OpenError::TooLarge(path, size.width, size.height);
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    const auto header = read_header(head);
    if (size.refused || !written || !closed || !decoded || !header || !is_complete(fd, *header, file_size))
        throw OpenError(path, "The picture is damaged or cut short.");
    return picture_from_pixbuf(decoded);
}

} // namespace fw
