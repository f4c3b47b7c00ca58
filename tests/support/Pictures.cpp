// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/Pictures.h"

#include "engine/core/PictureArrival.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

// Makes test pictures with a known pattern, turns them into engine pictures and back, writes and
// reads files, and measures how far two pictures differ. Test pixels are straight-alpha RGBA,
// while an engine picture holds premultiplied pixels with alpha in the top byte, so the
// conversions and comparisons turn on which form each side is in. Other helpers give a test its
// own temporary folder, run a check under another user, and ask the system about file leases.
bool LeaseBeingBroken()
{
    std::ifstream locks("/proc/locks");
    const std::string pid = std::to_string(::getpid());
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // The word is searched for, not taken at a fixed place in the line. The lease's type
        // follows it and then the process id, hence breaker[2], and the length test keeps that
        // index inside the vector.
        const auto breaker = std::find(words.begin(), words.end(), "BREAKER");
        if (breaker != words.end() && words.end() - breaker > 2 && breaker[2] == pid)
            return true;
    }
    return false;
}

bool LeasesWork(const std::string& folder)
{
    const std::string path = folder + "/.lease-probe";
    // The temporary stream closes at the end of this statement. A read lease is refused while the
    // file is open for writing, so a named stream still open here would make the probe fail.
    std::ofstream(path) << "probe";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool works = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    // Closing the only descriptor also gives up the lease just taken.
    if (fd >= 0)
        ::close(fd);
    ::unlink(path.c_str());
    return works;
}

// The check runs in a forked child when root, so variables it changes there do not reach the
// caller; only its result comes back, as the exit status.
bool AsOrdinaryUser(const std::function<bool()>& check)
{
    if (geteuid() != 0)
        return check();
    const pid_t child = fork();
    // The group goes first, because a process that has given up root may no longer change it. Exit
    // status 0 means the check held, 1 that it did not, 3 that the user could not be switched.
    // _exit leaves out the exit handlers and buffered output inherited from the parent.
    if (child == 0)
        _exit(setgid(65534) != 0 || setuid(65534) != 0 ? 3 : check() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal counts as false, as does any status but 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "korvantile-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the six X's, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    // Errors go into this code because a destructor must not throw. The owner's permissions are
    // put back first: a test may have taken them from the folder, and its contents could not then
    // be removed.
    std::error_code ignored;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

Rgba Gradient(int width, int height, bool with_alpha)
{
    Rgba image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // A fixed seed and unsigned wrap-around give the same noise on every run, so a size always
    // makes the same picture.
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            // The top four bits, 0 to 15, become noise from -8 to 7. The clamps below keep the sum
            // within a byte, and the max(1, ...) divisors allow pictures one pixel wide or high.
            const int n = static_cast<int>(noise >> 28) - 8;
            auto* p = image.at(x, y);
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / std::max(1, width - 1) + n, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / std::max(1, height - 1) + n, 0, 255));
            p[2] = x < width / 2 ? 40 : 210; // a sharp edge down the middle
            p[3] = with_alpha ? static_cast<std::uint8_t>((x + y) * 255 / std::max(1, width + height - 2)) : 255;
        }
    return image;
}

engine::PicturePtr TakeRowsInOrder(engine::PictureArrival& arrival, std::int64_t* lead)
{
    const engine::PicturePtr arriving = arrival.Picture();
    const auto copy = std::make_shared<engine::Picture>(arriving->Width(), arriving->Height());
    for (std::int64_t y = 0; y < copy->Height(); ++y) {
        const std::int64_t ready = arrival.WaitForRows(y + 1);
        if (ready == 0)
            break; // the decode failed: WaitForEnd says why
        // The lead is measured before row y is taken: with 3 rows taken and 10 ready it is 7. It
        // only ever rises, so the caller must set a starting value.
        if (lead)
            *lead = std::max(*lead, ready - y);
        // The row is copied before it is reported as taken, since the arrival need not keep it
        // after that.
        std::memcpy(copy->Row(y), arriving->Row(y), copy->Stride());
        arrival.RowsTaken(y + 1);
    }
    // This comes after the loop on the failed path too, so the decoder's error is thrown instead
    // of a partly filled copy being returned.
    arrival.WaitForEnd();
    return copy;
}

engine::PicturePtr ToPicture(const Rgba& image)
{
    auto picture = std::make_shared<engine::Picture>(image.width, image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.at(x, y);
            picture->Row(y)[x] = engine::PremultipliedPixel(p[0], p[1], p[2], p[3]);
        }
    return picture;
}

Rgba ToRgba(const engine::Picture& picture)
{
    const int width = static_cast<int>(picture.Width()), height = static_cast<int>(picture.Height());
    Rgba image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t v = picture.Row(y)[x];
            const std::uint32_t a = v >> 24;
            // Rounds to nearest by adding half of alpha: c = 64 with a = 128 gives (16320 + 64) /
            // 128 = 128. Colour under zero alpha is lost and comes back as 0.
            auto unpremultiply = [a](std::uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
            auto* p = image.at(x, y);
            p[0] = static_cast<std::uint8_t>(unpremultiply(v >> 16 & 0xFF));
            p[1] = static_cast<std::uint8_t>(unpremultiply(v >> 8 & 0xFF));
            p[2] = static_cast<std::uint8_t>(unpremultiply(v & 0xFF));
            p[3] = static_cast<std::uint8_t>(a);
        }
    return image;
}

void WritePng(const std::string& path, const Rgba& image, bool with_alpha)
{
    WritePngVariant(path, image, {.color_type = with_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, .bit_depth = 8});
}

std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read straight away.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

void WriteFirstHalf(const std::string& from, const std::string& to)
{
    std::vector<std::uint8_t> bytes = ReadFile(from);
    // An odd length rounds down: 7 bytes leave 3.
    bytes.resize(bytes.size() / 2);
    WriteFile(to, bytes);
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to let tests compare whole
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

int Difference(const engine::Picture& picture, const Rgba& expected)
{
    // 256 is more than two bytes can differ by, so a wrong size exceeds every tolerance a real
    // difference could meet.
    if (picture.Width() != expected.width || picture.Height() != expected.height)
        return 256;
    int worst = 0;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x) {
            const std::uint8_t* e = expected.at(x, y);
            // The expected pixel goes through the same premultiplication as in ToPicture, so
            // rounding at low alpha does not count as a difference.
            const std::uint32_t want = engine::PremultipliedPixel(e[0], e[1], e[2], e[3]);
            const std::uint32_t got = picture.Row(y)[x];
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(worst, std::abs(static_cast<int>(got >> shift & 0xFF) - static_cast<int>(want >> shift & 0xFF)));
        }
    return worst;
}

int MaxDifference(const Rgba& a, const Rgba& b)
{
    if (a.width != b.width || a.height != b.height)
        return 256;
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
        // Colour is skipped only when both pixels are fully transparent; if just one is, colour
        // and alpha both count.
        const int channels = a.pixels[i + 3] == 0 && b.pixels[i + 3] == 0 ? 0 : 3;
        for (int c = 0; c < channels; ++c)
            worst = std::max(worst, std::abs(a.pixels[i + c] - b.pixels[i + c]));
        worst = std::max(worst, std::abs(a.pixels[i + 3] - b.pixels[i + 3]));
    }
    return worst;
}

} // namespace test
