/*
 * Allocates a picture's pixels, four bytes each, within what the computer can hold, and saves
 * pictures as JPEG. The constructor checks the size before it takes memory, and the deleter gives
 * the memory back by the route it came. Save checks its arguments, encodes in memory, waits for a
 * picture that is still arriving to end, and then writes the file.
 */
#include "framework/Picture.h"

#include "framework/Error.h"
#include "framework/FolderItem.h"
#include "framework/JpegEncoder.h"
#include "framework/PictureArrival.h"
#include "framework/PictureDecoder.h"
#include "framework/SafeFile.h"

#include <algorithm>
#include <limits>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fw {
namespace {

// While a picture opens, the program holds up to four copies of it at four bytes a pixel: the
// window's current picture and the image well's, the previous current picture, and the decoder's
// own buffer. A picture may use the memory the program can have, divided among those copies.
constexpr std::int64_t kBytesPerPixelAtPeak = 16;

// The smallest of the physical memory and the soft limits on address space and data; an unlimited
// or unreadable limit is passed over.
std::int64_t usable_memory()
{
    std::int64_t memory = static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            memory = std::min(memory, static_cast<std::int64_t>(limit.rlim_cur));
    }
    return memory;
}

} // namespace

std::int64_t Picture::MaximumPixels()
{
    // Worked out once, so a limit changed later has no effect. With 16 GiB usable, the result is
    // 2^34 / 16 = 1,073,741,824 pixels.
    static const std::int64_t maximum = usable_memory() / kBytesPerPixelAtPeak;
    return maximum;
}

Picture::Picture(std::int64_t width, std::int64_t height, Commit commit) : m_width(width), m_height(height)
{
    constexpr std::int64_t kSideLimit = std::numeric_limits<int>::max() / 4;
    if (width <= 0 || height <= 0)
        throw Error("Could not make a picture.", "A picture needs a width and a height of at least one pixel.");
    // The sides are tested before the product: at no more than 536,870,911 each, width × height
    // cannot overflow 64 bits, and a row of four-byte pixels still fits an int.
    if (width > kSideLimit || height > kSideLimit || width * height > MaximumPixels())
        throw Error("Could not make a picture.",
                    "A picture of " + std::to_string(width) + " × " + std::to_string(height) +
                        " pixels is more than this computer can hold.");
    constexpr std::size_t kOwnMappingBytes = 4u << 20;
    const auto bytes = static_cast<std::size_t>(width * height * 4);
    // A 1024 × 1024 picture is exactly 4,194,304 bytes and so the smallest square one with its own
    // mapping.
    if (bytes >= kOwnMappingBytes) {
        // MAP_POPULATE asks for the pages now; without it each page takes memory when first
        // touched. A mapping starts zeroed, but malloc's memory below does not, so pixels must be
        // written before they are read.
        void* pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (commit == Commit::AtOnce ? MAP_POPULATE : 0), -1, 0);
        if (pixels == MAP_FAILED)
            throw std::bad_alloc();
        // munmap needs the length again, so the deleter carries it; zero marks memory from malloc.
        m_pixels = {static_cast<std::uint8_t*>(pixels), Release{bytes}};
    } else {
        void* pixels = std::malloc(bytes);
        if (!pixels)
            throw std::bad_alloc();
        m_pixels = {static_cast<std::uint8_t*>(pixels), Release{}};
    }
}

void Picture::Release::operator()(std::uint8_t* pixels) const noexcept
{
    if (mapped_bytes)
        ::munmap(pixels, mapped_bytes);
    else
        std::free(pixels);
}

void Picture::Save(const FolderItem& file, int format, int quality, const PictureArrival* arrival) const
{
    const std::string headline = "Could not save “" + file.DisplayName() + "”.";
    if (format != kFormatJPEG)
        throw Error(headline, "The picture format code " + std::to_string(format) +
                                  " is not one this program writes; it writes JPEG (" + std::to_string(kFormatJPEG) + ").");
    if (quality < 0 || quality > 100)
        throw Error(headline, "The JPEG quality " + std::to_string(quality) + " is outside the range 0 to 100.");
    // These checks come before the encoding, so a hopeless request costs no work and leaves the
    // file untouched.
    if (m_width > kLargestJpegSide || m_height > kLargestJpegSide)
        throw Error(headline, "JPEG cannot hold a picture wider or taller than " + std::to_string(kLargestJpegSide) +
                                  " pixels; this one is " + std::to_string(m_width) + " × " + std::to_string(m_height) +
                                  " pixels.");
    JpegBytes encoded;
    try {
        encoded = EncodeJpeg(*this, quality, arrival);
    } catch (const Error& e) {
        if (arrival)
            arrival->WaitForEnd(); // a decode that failed says why in its own words
        // Keeps the encoder's cause but puts it under a headline that names the file being saved.
        throw Error(headline, e.Detail());
    } catch (const std::bad_alloc&) {
        if (arrival)
            arrival->WaitForEnd();
        throw Error(headline, "There is not enough memory to encode the picture as JPEG.");
    }
    // Nothing is written for a picture whose file turns out damaged after its last row.
    if (arrival)
        arrival->WaitForEnd();
    WriteFileSafely(file.NativePath(), encoded.bytes(), headline);
}

PicturePtr Picture::Open(const FolderItem& file) { return DecodePictureFile(file.NativePath()); }

} // namespace fw
