/*
 * Opens a picture file, tells its format from its first bytes and hands the open descriptor to the
 * PNG, TIFF or BMP decoder. DecodePictureFile wraps this so that picture errors and memory
 * shortage come out as an OpenError naming the file. CheckDeclaredSize judges a header's claimed
 * size before pixels are allocated, and also applies the side limit that a LargestSide object sets
 * for the current thread.
 */
#include "framework/PictureDecoder.h"

#include "framework/BmpDecoder.h"
#include "framework/OpenError.h"
#include "framework/PngDecoder.h"
#include "framework/TiffDecoder.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace fw {
namespace {

// Closes the file on every way out of decode_file, exceptions included. The decoders are lent the
// descriptor through get() and must not close it.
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

} // namespace

int DuplicateAtStart(int fd, const std::string& path)
{
    // A duplicate shares its file position with the original, so the seek moves both. The caller
    // owns the returned descriptor and has to close it.
    const int own = ::dup(fd);
    if (own < 0 || ::lseek(own, 0, SEEK_SET) != 0) {
        if (own >= 0)
            ::close(own);
        throw OpenError(path, "The file cannot be read.");
    }
    return own;
}

namespace {
// Kept per thread, so a limit set for one decode does not touch a decode on another thread.
thread_local std::int64_t t_largest_side = 0; // 0: any
} // namespace

// Remembers the limit it replaces, so nested objects restore each other's values when destroyed in
// reverse order.
LargestSide::LargestSide(std::int64_t side) : m_previous(std::exchange(t_largest_side, side)) {}
LargestSide::~LargestSide() { t_largest_side = m_previous; }

// Throws for a size that cannot be right or cannot be held; otherwise says how the pixel memory
// should be committed. The expansion is the most a format can plausibly unpack per file byte and
// must not be zero.
Picture::Commit CheckDeclaredSize(const std::string& path, std::int64_t width, std::int64_t height, int bits_per_pixel,
                       std::uint64_t file_bytes, std::uint64_t expansion)
{
    if (width <= 0 || height <= 0)
        throw OpenError(path, "The picture is damaged or cut short.");
    if (t_largest_side > 0 && (width > t_largest_side || height > t_largest_side))
        throw OpenError(path, "The picture is " + std::to_string(width) + " × " + std::to_string(height) +
                                  " pixels; JPEG cannot hold a picture wider or taller than " +
                                  std::to_string(t_largest_side) + " pixels.");
    // Dividing avoids an overflowing product; the test above has ruled out a zero height.
    if (width > Picture::MaximumPixels() / height)
        throw OpenError::TooLarge(path, width, height);
    constexpr std::int64_t kAlwaysPlausiblePixels = 4 << 20;
    // Rounds a row up to whole bytes: 10 pixels at 1 bit give (10 + 7) / 8 = 2.
    const auto row_bytes = (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits_per_pixel) + 7) / 8;
    const auto raw_bytes = row_bytes * static_cast<std::uint64_t>(height); // width × height is bounded above
    // A 10,000 × 10,000 picture at 24 bits has 300,000,000 raw bytes; with an expansion of 1000, a
    // file under 300,000 bytes is refused. Pictures up to 4,194,304 pixels skip this test.
    if (width * height > kAlwaysPlausiblePixels && raw_bytes / expansion > file_bytes)
        throw OpenError(path, "The file says the picture is " + std::to_string(width) + " × " + std::to_string(height) +
                                  " pixels, but at " + std::to_string(file_bytes) +
                                  " bytes it is far too small to hold a picture that size; it is damaged.");
    constexpr std::uint64_t kOrdinaryCompression = 16;
    // Memory for a suspiciously well-compressed picture is taken only as rows are written. For
    // 300,000,000 raw bytes the line lies at 18,750,000 file bytes.
    return raw_bytes / kOrdinaryCompression > file_bytes ? Picture::Commit::AsWritten : Picture::Commit::AtOnce;
}

std::uint64_t FileSize(int fd)
{
    struct stat info {};
    // A failed fstat gives 0, the same as an empty file.
    return ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

namespace {

PicturePtr decode_file(const std::string& path, PictureArrival* arrival)
{
    // Non-blocking, so that a named pipe chosen by mistake cannot hang the program.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        throw OpenError(path, cause_of_errno(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        throw OpenError(path, cause_of_errno(errno));
    // Opening a folder for reading succeeds on Linux, so it has to be caught here.
    if (S_ISDIR(info.st_mode))
        throw OpenError(path, cause_of_errno(EISDIR));
    if (!S_ISREG(info.st_mode))
        throw OpenError(path, "It is not a regular file, so it cannot hold a picture.");

    // The first bytes decide the format, never the file's name.
    std::array<char, 4096> buffer;
    ssize_t length;
    // A signal can interrupt the read before it delivers anything; that is no failure, so it is
    // tried again.
    do
        length = ::read(file.get(), buffer.data(), buffer.size());
    while (length < 0 && errno == EINTR);
    if (length < 0)
        throw OpenError(path, cause_of_errno(errno));
    if (length == 0)
        throw OpenError(path, "The file is empty.");
    const std::string_view head(buffer.data(), static_cast<std::size_t>(length));

    using namespace std::string_view_literals;
    const std::string_view start = head;
    if (start.starts_with("\x89PNG\r\n\x1a\n"sv))
        return DecodePng(file.get(), path, arrival);
    // Both byte orders of classic TIFF and BigTIFF. The sv suffix keeps the zero bytes, at which a
    // plain C string would end.
    if (start.starts_with("II*\0"sv) || start.starts_with("MM\0*"sv) || start.starts_with("II+\0"sv) ||
        start.starts_with("MM\0+"sv))
        return DecodeTiff(file.get(), path, arrival);
    // The BMP decoder takes no arrival, but is given the bytes already read.
    if (start.starts_with("BM"sv))
        return DecodeBmp(file.get(), path, head);
    throw OpenError(path, "It is not a BMP, PNG or TIFF picture.");
}

} // namespace

PicturePtr DecodePictureFile(const std::string& path, PictureArrival* arrival)
{
    // Every failure names the file: the picture's own errors and running out of memory too.
    try {
        // OpenError derives from Error, so its handler must come first, or finished errors would
        // be wrapped again.
        return decode_file(path, arrival);
    } catch (const OpenError&) {
        throw;
    } catch (const Error& e) {
        throw OpenError(path, e.Detail());
    } catch (const std::bad_alloc&) {
        throw OpenError(path, "There is not enough free memory to open it now; close other programs and try again.");
    }
}

} // namespace fw
