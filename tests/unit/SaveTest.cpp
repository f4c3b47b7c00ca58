// SPDX-License-Identifier: GPL-3.0-or-later
// Saving pictures as JPEG: libjpeg's own quality tables, full colour at the top quality,
// transparency over white, grey as one channel, the colour profile kept; and failures that
// leave every file as it was.

#include "engine/codecs/JpegEncoder.h"
#include "engine/codecs/JpegHuffman.h"
#include "engine/core/Error.h"
#include "engine/core/FileDescriptor.h"
#include "engine/core/PictureArrival.h"
#include "engine/front/FileReference.h"
#include "engine/front/SafeFile.h"
#include "engine/front/Saving.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Jpeg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <cstring>
#include <malloc.h>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void save(const engine::Picture& picture, const std::string& path, int quality, int format = engine::Picture::kFormatJPEG)
{
    picture.Save(engine::FileReference(path), format, quality);
}

std::string refusal(const engine::Picture& picture, const std::string& path, int quality, int format = 151)
{
    try {
        save(picture, path, quality, format);
    } catch (const engine::Error& e) {
        return std::string(e.what()) + " " + e.Detail();
    }
    return "(saved)";
}

TEST(SaveJpeg, WritesLibjpegsTablesForEachQualityCloseToTheSource)
{
    const test::Rgba source = test::Gradient(321, 123);
    const auto picture = test::ToPicture(source);
    test::TempFolder folder;
    const struct {
        int quality;
        int sampling; // luma sampling factor: 1 keeps full colour, 2 halves it
        double psnr_floor;
    } cases[] = {{100, 1, 40}, {90, 1, 34}, {89, 2, 32}, {80, 2, 30}, {50, 2, 28}, {25, 2, 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        const std::string path = folder / ("q" + std::to_string(c.quality) + ".jpg");
        save(*picture, path, c.quality);
        const auto jpeg = test::ReadJpeg(path);
        ASSERT_TRUE(jpeg.ok);
        EXPECT_TRUE(jpeg.jfif);
        EXPECT_EQ(jpeg.width, 321);
        EXPECT_EQ(jpeg.height, 123);
        EXPECT_EQ(jpeg.components, 3);
        EXPECT_EQ(jpeg.luma, test::LibjpegTable(c.quality, 0));
        EXPECT_EQ(jpeg.chroma, test::LibjpegTable(c.quality, 1));
        EXPECT_EQ(jpeg.luma_h, c.sampling);
        EXPECT_EQ(jpeg.luma_v, c.sampling);
        EXPECT_GT(test::Psnr(jpeg.pixels, source), c.psnr_floor);
    }
}

// The colour at full resolution or halved, as asked whatever the quality: columns of red and
// blue a pixel wide keep their colours only at full resolution.
TEST(SaveJpeg, KeepsTheChromaAsAskedWhateverTheQuality)
{
    test::Rgba stripes{64, 32, std::vector<std::uint8_t>(64u * 32 * 4)};
    for (std::size_t i = 0; i < stripes.pixels.size(); i += 4) {
        const bool red = (i / 4) % 2 == 0;
        stripes.pixels[i] = red ? 220 : 30;
        stripes.pixels[i + 1] = 30;
        stripes.pixels[i + 2] = red ? 30 : 220;
        stripes.pixels[i + 3] = 255;
    }
    const auto picture = test::ToPicture(stripes);
    test::TempFolder folder;
    const struct {
        int quality;
        engine::Chroma chroma;
        int sampling; // luma sampling factor: 1 keeps full colour, 2 halves it
    } cases[] = {{50, engine::Chroma::kFull, 1},      {95, engine::Chroma::kHalved, 2},    {95, engine::Chroma::kByQuality, 1},
                 {85, engine::Chroma::kByQuality, 2}, {85, engine::Chroma::kFull, 1},      {85, engine::Chroma::kHalved, 2}};
    double full = 0, halved = 0; // at quality 85
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality) + ", chroma " + std::to_string(static_cast<int>(c.chroma)));
        const engine::JpegBytes bytes = engine::EncodeJpeg(*picture, c.quality, {.chroma = c.chroma});
        test::WriteFile(folder / "stripes.jpg", bytes.Copy());
        const auto jpeg = test::ReadJpeg(folder / "stripes.jpg");
        ASSERT_TRUE(jpeg.ok);
        EXPECT_EQ(jpeg.luma, test::LibjpegTable(c.quality, 0));
        EXPECT_EQ(jpeg.luma_h, c.sampling);
        EXPECT_EQ(jpeg.luma_v, c.sampling);
        if (c.quality == 85 && c.chroma != engine::Chroma::kByQuality)
            (c.chroma == engine::Chroma::kFull ? full : halved) = test::Psnr(jpeg.pixels, stripes);
    }
    EXPECT_GT(full, halved + 6) << "the stripes' colours at full resolution";
}

TEST(SaveJpeg, FlattensTransparencyOntoWhiteAndKeepsGreyAsOneChannel)
{
    test::TempFolder folder;
    test::Rgba half{64, 64, {}};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            half.pixels.insert(half.pixels.end(), {200, 30, 30, static_cast<std::uint8_t>(x < 32 ? 0 : 255)});
    save(*test::ToPicture(half), folder / "half.jpg", 100);
    const auto jpeg = test::ReadJpeg(folder / "half.jpg");
    ASSERT_TRUE(jpeg.ok);
    const std::uint8_t* transparent = jpeg.pixels.at(8, 30);
    EXPECT_GE(transparent[0], 250);
    EXPECT_GE(transparent[1], 250);
    EXPECT_GE(transparent[2], 250);
    EXPECT_NEAR(jpeg.pixels.at(50, 30)[0], 200, 4);

    test::Rgba grey = test::Gradient(50, 40);
    for (std::size_t i = 0; i < grey.pixels.size(); i += 4)
        grey.pixels[i + 1] = grey.pixels[i + 2] = grey.pixels[i];
    save(*test::ToPicture(grey), folder / "grey.jpg", 80);
    const auto grey_jpeg = test::ReadJpeg(folder / "grey.jpg");
    ASSERT_TRUE(grey_jpeg.ok);
    EXPECT_EQ(grey_jpeg.components, 1);
    EXPECT_GT(test::Psnr(grey_jpeg.pixels, grey), 30);
}

// Noise at quality 100 makes the largest files there are, larger than libjpeg's buffer, and for
// a large picture larger than the JPEG held in memory, the rest in a scratch file: written whole,
// with the tables libjpeg makes when it optimises. Under the sanitizers a lost buffer shows as a
// leak.
TEST(SaveJpeg, NoiseLargerThanTheFirstBufferIsWrittenWhole)
{
    struct Case {
        const char* name;
        int width, height;
    };
    for (const Case c : {Case{"under a megapixel", 900, 1000}, Case{"partly in a scratch file", 1800, 1700}}) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const auto size = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
        test::Rgba noise{c.width, c.height, std::vector<std::uint8_t>(size * 4)};
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < noise.pixels.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            noise.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(state >> 24);
        }
        const auto picture = test::ToPicture(noise);
        const engine::JpegBytes standard = engine::EncodeJpeg(*picture, 100, {.tables = engine::HuffmanTables::kStandard});
        EXPECT_GT(standard.Size(), std::size_t{1} << 20) << "the case no longer fills libjpeg's buffer";
        save(*picture, folder / "noise.jpg", 100);
        const auto saved = test::ReadFile(folder / "noise.jpg");
        EXPECT_EQ(test::FromHuffmanTablesOn(saved), test::FromHuffmanTablesOn(test::LibjpegOptimised(standard.Copy())));
        if (c.width == 1800) {
            EXPECT_GT(saved.size(), engine::kJpegHeldInMemory) << "the case no longer puts part of the JPEG in a scratch file";
        }
        const auto jpeg = test::ReadJpeg(folder / "noise.jpg");
        ASSERT_TRUE(jpeg.ok);
        EXPECT_EQ(jpeg.width, c.width);
        EXPECT_GT(test::Psnr(jpeg.pixels, noise), 38);
    }
}

// Running out of memory while encoding is a failed save, said as such, with no file written;
// while decoding, a failed open that names the file.
TEST(SaveJpeg, OutOfMemoryIsAFailedSaveOrOpenOfThatFile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit would leave";
#else
    test::TempFolder folder;
    // Noise: the symbols the encoder keeps for its Huffman tables (16 MiB of them in memory before
    // any is set aside in a scratch file) are more than the limit leaves.
    const auto picture = std::make_shared<engine::Picture>(5000, 5000);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < picture->Stride() * 5000; ++i) {
        state = state * 1664525u + 1013904223u;
        picture->Data()[i] = static_cast<std::uint8_t>(state >> 24);
    }
    const std::string path = folder / "big.jpg";
    // In a child, limited to the address space it uses now and a little more: the picture is
    // there, but not the encoder's symbols.
    auto limit_memory = [] {
        // Large blocks from fresh mappings, and no free memory kept from earlier tests.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        malloc_trim(0);
        long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%ld", &pages) != 1)
            std::_Exit(3);
        std::fclose(statm);
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (8u << 20);
        const rlimit low{limit, limit};
        setrlimit(RLIMIT_AS, &low);
    };
    auto save_with_little_memory = [&] {
        limit_memory();
        std::fprintf(stderr, "%s\n", refusal(*picture, path, 80).c_str());
        std::_Exit(0);
    };
    EXPECT_EXIT(save_with_little_memory(), testing::ExitedWithCode(0),
                "Could not save “big.jpg”. There is not enough memory to encode the picture as JPEG.");
    EXPECT_FALSE(fs::exists(path));

    test::Rgba flat{5000, 5000, std::vector<std::uint8_t>(5000u * 5000 * 4, 0xFF)};
    test::WritePng(folder / "big.png", flat);
    auto open_with_little_memory = [&] {
        limit_memory();
        try {
            engine::FileReference(folder / "big.png").OpenAsPicture();
            std::fprintf(stderr, "opened\n");
        } catch (const engine::Error& e) {
            std::fprintf(stderr, "%s %s\n", e.what(), e.Detail().c_str());
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(open_with_little_memory(), testing::ExitedWithCode(0),
                "Could not open “big.png”. There is not enough free memory to open it now");
#endif
}

TEST(SaveJpeg, EmbedsTheColourProfileOfThePicture)
{
    test::TempFolder folder;
    const std::string profile = test::MinimalIccProfile();
    test::WritePngVariant(folder / "profiled.png", test::Gradient(30, 30), {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .icc_profile = profile});
    const auto picture = engine::FileReference(folder / "profiled.png").OpenAsPicture();
    save(*picture, folder / "profiled.jpg", 80);
    EXPECT_EQ(test::ReadJpeg(folder / "profiled.jpg").icc_profile, profile);
}

// A JPEG only carries a profile of its own colour space, and only one that fits: grey pixels
// under an RGB profile stay RGB to keep it; a profile of another space, or one larger than
// 255 segments, is left out and the file is still whole.
TEST(SaveJpeg, CarriesOnlyAProfileOfItsOwnColourSpaceThatFits)
{
    test::TempFolder folder;
    test::Rgba grey = test::Gradient(40, 30);
    for (std::size_t i = 0; i < grey.pixels.size(); i += 4)
        grey.pixels[i + 1] = grey.pixels[i + 2] = grey.pixels[i];
    const test::Rgba colour = test::Gradient(40, 30);
    const std::string rgb = test::MinimalIccProfile();
    auto in_space = [&](const char* space) { return rgb.substr(0, 16) + space + rgb.substr(20); };
    std::string huge = rgb;
    huge.resize(engine::kLargestJpegProfile + 1, 'x');
    std::string largest = rgb;
    largest.resize(engine::kLargestJpegProfile, 'x');
    const struct {
        const char* name;
        const test::Rgba& pixels;
        std::string profile;
        int components;
        bool carried;
    } cases[] = {
        {"grey under RGB", grey, rgb, 3, true},
        {"grey under GRAY", grey, in_space("GRAY"), 1, true},
        {"colour under RGB", colour, rgb, 3, true},
        {"colour under CMYK", colour, in_space("CMYK"), 3, false},
        {"colour under GRAY", colour, in_space("GRAY"), 3, false},
        {"largest that fits", colour, largest, 3, true},
        {"one byte too large", colour, huge, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto picture = test::ToPicture(c.pixels);
        picture->SetIccProfile({c.profile.begin(), c.profile.end()});
        save(*picture, folder / "out.jpg", 80);
        const auto jpeg = test::ReadJpeg(folder / "out.jpg");
        ASSERT_TRUE(jpeg.ok);
        EXPECT_EQ(jpeg.components, c.components);
        EXPECT_EQ(jpeg.icc_profile, c.carried ? c.profile : std::string());
        EXPECT_GT(test::Psnr(jpeg.pixels, c.pixels), 30);
    }
}

TEST(SaveJpeg, RefusesBadArgumentsAndPicturesTooLargeForJpegBeforeTouchingAFile)
{
    test::TempFolder folder;
    const auto picture = test::ToPicture(test::Gradient(8, 8));
    EXPECT_NE(refusal(*picture, folder / "a.jpg", 80, 150).find("format code 150"), std::string::npos);
    EXPECT_NE(refusal(*picture, folder / "a.jpg", 101).find("quality 101 is outside the range 0 to 100"), std::string::npos);
    EXPECT_NE(refusal(*picture, folder / "a.jpg", -1).find("quality -1"), std::string::npos);
    const engine::Picture wide(65501, 1);
    EXPECT_NE(refusal(wide, folder / "a.jpg", 80).find("65500 pixels; this one is 65501 × 1"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "a.jpg"));
    engine::Picture widest(65500, 2);
    std::memset(widest.Data(), 0xFF, widest.Stride() * 2);
    EXPECT_EQ(refusal(widest, folder / "widest.jpg", 80), "(saved)");
    EXPECT_EQ(test::ReadJpeg(folder / "widest.jpg").width, 65500);
    fs::remove(folder / "widest.jpg");
    EXPECT_TRUE(test::FilesIn(folder.path()).empty());
}

TEST(SaveJpeg, FailedSaveLeavesTheOldFileAndNoTemporaryFile)
{
    test::TempFolder folder;
    const auto picture = test::ToPicture(test::Gradient(300, 300));
    const std::vector<std::uint8_t> old_content{'o', 'l', 'd'};
    test::WriteFile(folder / "keep.jpg", old_content);
    fs::create_directory(folder / "folder.jpg");

    // A path that is a folder.
    EXPECT_EQ(refusal(*picture, folder / "folder.jpg", 80), "Could not save “folder.jpg”. It is a folder, not a file.");
    // A folder that does not exist.
    EXPECT_NE(refusal(*picture, folder / "gone/x.jpg", 80).find("does not exist"), std::string::npos);

    // A full disk: a file-size limit smaller than the picture stops the write part way.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    const std::string message = refusal(*picture, folder / "keep.jpg", 100);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_NE(message.find("Could not save “keep.jpg”."), std::string::npos) << message;
    EXPECT_NE(message.find("larger than this disk allows"), std::string::npos) << message;

    EXPECT_EQ(test::ReadFile(folder / "keep.jpg"), old_content) << "the old file must survive byte for byte";
    EXPECT_EQ(test::FilesIn(folder.path()), (std::vector<std::string>{"folder.jpg", "keep.jpg"}));
}

// In a folder where no new file may be made, a new file is refused; a file there that the user
// may write is replaced in place (the old content, longer than the JPEG, cut away), and one the
// user may not write is refused and kept. A replacement in place that fails part way says that
// the file is damaged.
TEST(SaveJpeg, LockedFolderRefusesNewFilesButTakesAWritableFile)
{
    test::TempFolder folder;
    const std::vector<std::uint8_t> old_content{'o', 'l', 'd'};
    test::WriteFile(folder / "writable.jpg", std::vector<std::uint8_t>(100000, 'x'));
    test::WriteFile(folder / "locked.jpg", old_content);
    test::WriteFile(folder / "damaged.jpg", old_content);
    chmod((folder / "writable.jpg").c_str(), 0666);
    chmod((folder / "damaged.jpg").c_str(), 0666);
    chmod((folder / "locked.jpg").c_str(), 0644);
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const auto picture = test::ToPicture(test::Gradient(40, 30));
    auto refused = [&](const char* name) {
        return refusal(*picture, folder / name, 80) == "Could not save “" + std::string(name) +
                                                           "”. You do not have permission to write in the folder “" +
                                                           folder.path() + "”.";
    };
    // Root may write in any folder, so as root the saves run as another user.
    EXPECT_TRUE(test::AsOrdinaryUser([&] { return refused("new.jpg"); })) << "a new file in a read-only folder";
    EXPECT_TRUE(test::AsOrdinaryUser([&] { return refused("locked.jpg"); })) << "a read-only file in a read-only folder";
    EXPECT_TRUE(test::AsOrdinaryUser([&] { return refusal(*picture, folder / "writable.jpg", 50) == "(saved)"; }));
    const auto large = test::ToPicture(test::Gradient(300, 300));
    std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_TRUE(test::AsOrdinaryUser([&] {
        const rlimit small{1000, 1000}; // a disk that fills part way
        setrlimit(RLIMIT_FSIZE, &small);
        return refusal(*large, folder / "damaged.jpg", 100) ==
               "Could not save “damaged.jpg”. The file would be larger than this disk allows. The file was being replaced in "
               "place, as its folder takes no new files, and what it held before is lost: it is now damaged.";
    })) << "a replacement in place that failed part way";

    EXPECT_EQ(test::ReadFile(folder / "locked.jpg"), old_content);
    const auto jpeg = test::ReadJpeg(folder / "writable.jpg");
    ASSERT_TRUE(jpeg.ok) << "the writable file does not hold the JPEG";
    EXPECT_EQ(jpeg.width, 40);
    EXPECT_EQ(jpeg.luma, test::LibjpegTable(50, 0));
    const auto written = test::ReadFile(folder / "writable.jpg");
    ASSERT_GE(written.size(), 2u);
    EXPECT_LT(written.size(), 100000u) << "the old content was not cut away";
    EXPECT_EQ(written[written.size() - 2], 0xFF);
    EXPECT_EQ(written.back(), 0xD9) << "the file does not end where its JPEG does";
    EXPECT_EQ(test::FilesIn(folder.path()), (std::vector<std::string>{"damaged.jpg", "locked.jpg", "writable.jpg"}));
}

// Only an ordinary file is replaced; a pipe, a socket or a device (as root, even /dev/null) is
// refused with a message and stays what it was.
TEST(SaveJpeg, DevicesPipesAndSocketsAreNeverReplaced)
{
    test::TempFolder folder;
    const auto picture = test::ToPicture(test::Gradient(8, 8));
    ASSERT_EQ(mkfifo((folder / "pipe.jpg").c_str(), 0666), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = folder / "socket.jpg";
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("pipe.jpg", folder / "link-to-pipe.jpg");
    const struct {
        const char* name;
        const char* message;
        fs::file_type type;
    } cases[] = {
        {"pipe.jpg", "It is a pipe, not a file, and is left as it is.", fs::file_type::fifo},
        {"link-to-pipe.jpg", "It is a pipe, not a file, and is left as it is.", fs::file_type::fifo},
        {"socket.jpg", "It is a socket, not a file, and is left as it is.", fs::file_type::socket},
        {"device.jpg", "It is a device, not a file, and is left as it is.", fs::file_type::character},
    };
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(mknod((folder / "device.jpg").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); // like /dev/null
    }
    for (const auto& c : cases) {
        if (!root && c.type == fs::file_type::character)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(*picture, folder / c.name, 80), std::string("Could not save “") + c.name + "”. " + c.message);
        EXPECT_EQ(fs::status(folder / c.name).type(), c.type);
    }
    close(sock);
}

// --preserve's parts: reading a picture leaves its access time as it was (on one's own files),
// and the file written gets the times of the file it was made from, to the nanosecond, and its
// permissions less the execute bits, whether it is new or replaces another.
TEST(SaveJpeg, TakesOverTheTimesAndPermissionsOfItsSourceWhenAsked)
{
    test::TempFolder folder;
    const std::string source = folder / "a.png";
    test::WritePng(source, test::Gradient(40, 30));
    ASSERT_EQ(::chmod(source.c_str(), 0755), 0);
    const timespec times[2] = {{1'000'000'000, 123'456'789}, {900'000'000, 987'654'321}}; // accessed, modified
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    const auto like = engine::SourceAttributesOf(source);
    ASSERT_TRUE(like);
    const engine::PicturePtr picture = engine::FileReference(source).OpenAsPicture();
    struct stat read {};
    ASSERT_EQ(::stat(source.c_str(), &read), 0);
    EXPECT_EQ(read.st_atim.tv_sec, times[0].tv_sec) << "opening the picture changed its access time";
    EXPECT_EQ(read.st_atim.tv_nsec, times[0].tv_nsec);

    test::WriteFile(folder / "old.jpg", {1, 2, 3});
    ASSERT_EQ(::chmod((folder / "old.jpg").c_str(), 0600), 0);
    const engine::JpegBytes jpeg = engine::EncodeJpeg(*picture, 80);
    for (const char* name : {"new.jpg", "old.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = folder / name;
        engine::WriteFileSafely(path, jpeg.Copy(), "Could not save it.", engine::Existing::kReplaced, &*like);
        struct stat written {};
        ASSERT_EQ(::stat(path.c_str(), &written), 0);
        EXPECT_EQ(written.st_mode & 07777, 0644u);
        EXPECT_EQ(written.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(written.st_mtim.tv_nsec, times[1].tv_nsec);
        EXPECT_EQ(written.st_atim.tv_sec, times[0].tv_sec);
        EXPECT_EQ(written.st_atim.tv_nsec, times[0].tv_nsec);
        EXPECT_EQ(test::ReadFile(path), jpeg.Copy());
    }
}

TEST(SaveJpeg, KeepsPermissionsOfAReplacedFileAndWritesThroughSymbolicLinks)
{
    test::TempFolder folder;
    const auto picture = test::ToPicture(test::Gradient(16, 16));
    test::WriteFile(folder / "existing.jpg", {'x'});
    chmod((folder / "existing.jpg").c_str(), 0640);
    save(*picture, folder / "existing.jpg", 80);
    struct stat info {};
    stat((folder / "existing.jpg").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    const mode_t old_mask = umask(022);
    save(*picture, folder / "new.jpg", 80);
    umask(old_mask);
    stat((folder / "new.jpg").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    fs::create_symlink("existing.jpg", folder / "link.jpg");
    save(*picture, folder / "link.jpg", 25);
    EXPECT_TRUE(fs::is_symlink(folder / "link.jpg"));
    EXPECT_EQ(test::ReadJpeg(folder / "existing.jpg").luma, test::LibjpegTable(25, 0));
}

// A save on one thread never changes the file-creation mask that another thread's new files get
// (the command line saves on several threads at once).
TEST(SaveJpeg, LeavesTheFileCreationMaskAloneForOtherThreads)
{
    test::TempFolder folder;
    const auto picture = test::ToPicture(test::Gradient(1, 1));
    const mode_t old_mask = umask(022);
    std::atomic<bool> saving{true};
    int world_writable = 0, made = 0;
    std::thread creator([&] {
        for (; saving; ++made) {
            const std::string path = folder / ("c" + std::to_string(made % 64));
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            struct stat info {};
            if (fd >= 0 && fstat(fd, &info) == 0 && (info.st_mode & 0022))
                ++world_writable;
            close(fd);
            unlink(path.c_str());
        }
    });
    for (int i = 0; i < 400; ++i)
        save(*picture, folder / ("s" + std::to_string(i % 8) + ".jpg"), 80);
    saving = false;
    creator.join();
    umask(old_mask);
    EXPECT_EQ(world_writable, 0) << "of " << made << " files made while saving";
    struct stat info {};
    stat((folder / "s0.jpg").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Each failure says what failed and on which file, for a caller that names the file its own way
// (the command line, by the path the user gave): an open, a save, and a save whose picture fails
// to decode on the way, which is the open's failure.
TEST(SaveJpeg, EachFailureSaysWhetherTheOpenOrTheSaveFailedAndOfWhichFile)
{
    test::TempFolder folder;
    test::WritePng(folder / "good.png", test::Gradient(300, 200));
    test::WriteFirstHalf(folder / "good.png", folder / "cut.png");
    test::WriteFile(folder / "text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    fs::create_directory(folder / "folder.jpg");
    const engine::PicturePtr picture = engine::FileReference(folder / "good.png").OpenAsPicture();
    const struct {
        const char* what;
        std::function<void()> fail;
        engine::FailureOf of;
        std::string path;
    } cases[] = {
        {"an open", [&] { engine::FileReference(folder / "text.png").OpenAsPicture(); }, engine::FailureOf::kOpen, folder / "text.png"},
        {"a save", [&] { save(*picture, folder / "folder.jpg", 80); }, engine::FailureOf::kSave, folder / "folder.jpg"},
        {"a save of a picture cut short",
         [&] {
             const auto arrival = engine::FileReference(folder / "cut.png").OpenAsArrivingPicture();
             engine::SaveArrivingPicture(*arrival, engine::FileReference(folder / "cut.jpg"), engine::Picture::kFormatJPEG, 80);
         },
         engine::FailureOf::kOpen, folder / "cut.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.fail();
            ADD_FAILURE() << "it did not fail";
        } catch (const engine::Error& e) {
            EXPECT_EQ(e.Of(), c.of) << e.what() << " " << e.Detail();
            EXPECT_EQ(e.Path(), c.path);
        }
    }
}

// Saving a picture while it is still being decoded writes the very same file as saving it once
// decoded; a file that turns out damaged writes nothing and says why.
TEST(SaveJpeg, WhileThePictureArrivesWritesTheSameFileAndNothingWhenTheDecodeFails)
{
    test::TempFolder folder;
    const test::Rgba colour = test::Gradient(300, 200, true);
    auto save_both_ways = [&](const char* name) {
        SCOPED_TRACE(name);
        save(*engine::FileReference(folder / name).OpenAsPicture(), folder / "decoded.jpg", 80);
        const auto arrival = engine::FileReference(folder / name).OpenAsArrivingPicture();
        engine::SaveArrivingPicture(*arrival, engine::FileReference(folder / "arriving.jpg"), engine::Picture::kFormatJPEG, 80);
        EXPECT_EQ(test::ReadFile(folder / "arriving.jpg"), test::ReadFile(folder / "decoded.jpg"));
    };
    test::Rgba grey = test::Gradient(300, 200);
    for (std::size_t i = 0; i < grey.pixels.size(); i += 4)
        grey.pixels[i + 1] = grey.pixels[i + 2] = grey.pixels[i];
    const struct {
        const char* name;
        test::Rgba source;
        test::PngVariant variant;
    } cases[] = {
        {"rgb.png", colour, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8}},
        {"rgba.png", colour, {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 8}},
        {"grey.png", grey, {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8}},
        {"interlaced.png", colour, {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 16, .interlaced = true}},
        {"profiled.png", colour, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .icc_profile = test::MinimalIccProfile()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WritePngVariant(folder / c.name, c.source, c.variant);
        save_both_ways(c.name);
    }
    // Under a megapixel, encoded in one go, and more than its window of rows holds.
    test::WritePngVariant(folder / "windowed.png", test::Gradient(1000, 900), {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    save_both_ways("windowed.png");
    test::WriteTiff(folder / "plain.tiff", colour, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .alpha = true, .compression = COMPRESSION_NONE});
    save_both_ways("plain.tiff");
    test::WriteTiff(folder / "profiled.tiff", colour, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_NONE, .icc_profile = test::MinimalIccProfile()});
    save_both_ways("profiled.tiff");
    // The profile travels with the arriving rows: the file saved from them carries it.
    EXPECT_EQ(test::ReadJpeg(folder / "arriving.jpg").icc_profile, test::MinimalIccProfile());
    test::WriteTiff(folder / "lzw.tiff", test::Gradient(1100, 1000), {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW});
    save_both_ways("lzw.tiff");
    // Rows of tiles, and JPEG-compressed YCbCr decoded as RGB, through the window of rows.
    test::WriteTiff(folder / "tiles.tiff", test::Gradient(1100, 1000, true),
                    {.photometric = PHOTOMETRIC_RGB, .bits = 16, .alpha = true, .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true});
    save_both_ways("tiles.tiff");
    test::WriteTiff(folder / "jpeg.tiff", test::Gradient(1100, 1000), {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG});
    save_both_ways("jpeg.tiff");
    test::WriteTiff(folder / "jpeg-tiles.tiff", test::Gradient(1100, 1000),
                    {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG, .tiled = true});
    save_both_ways("jpeg-tiles.tiff");
    // CMYK, colour-managed band by band, in strips and in tiles.
    test::WriteTiff(folder / "cmyk.tiff", test::Gradient(1100, 1000), {.photometric = PHOTOMETRIC_SEPARATED, .bits = 8, .compression = COMPRESSION_LZW});
    save_both_ways("cmyk.tiff");
    test::WriteTiff(folder / "cmyk-tiles.tiff", test::Gradient(1100, 1000),
                    {.photometric = PHOTOMETRIC_SEPARATED, .bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true});
    save_both_ways("cmyk-tiles.tiff");
    // Tall enough to arrive through a window of rows: grey above and colour below (the grey rows
    // are kept aside until the colour shows), and grey throughout.
    test::Rgba half_grey = test::Gradient(1100, 1000);
    test::Rgba all_grey = half_grey;
    for (std::size_t i = 0; i < all_grey.pixels.size(); i += 4) {
        all_grey.pixels[i + 1] = all_grey.pixels[i + 2] = all_grey.pixels[i];
        if (i < half_grey.pixels.size() / 2)
            half_grey.pixels[i + 1] = half_grey.pixels[i + 2] = half_grey.pixels[i];
    }
    test::WriteTiff(folder / "half-grey.tiff", half_grey, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_NONE});
    save_both_ways("half-grey.tiff");
    test::WriteTiff(folder / "grey.tiff", all_grey, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW});
    save_both_ways("grey.tiff");
    EXPECT_EQ(test::ReadJpeg(folder / "arriving.jpg").components, 1);
    // BMP rows go through the window top first, whichever way up the file stores them.
    const test::Rgba tall = test::Gradient(1100, 1000, true);
    test::WriteBmp(folder / "bottom-up.bmp", tall, {.bits = 24});
    save_both_ways("bottom-up.bmp");
    test::WriteBmp(folder / "top-down.bmp", tall, {.bits = 32, .top_down = true, .bitfields = true, .icc_profile = test::MinimalIccProfile()});
    save_both_ways("top-down.bmp");
    EXPECT_EQ(test::ReadJpeg(folder / "arriving.jpg").icc_profile, test::MinimalIccProfile());
    // Run-length coded: held as palette indices, then handed on top first.
    test::WriteBmp(folder / "rle8.bmp", tall, {.bits = 8, .rle = true});
    save_both_ways("rle8.bmp");
    test::WriteBmp(folder / "rle4.bmp", tall, {.bits = 4, .rle = true});
    save_both_ways("rle4.bmp");

    auto whole = test::ReadFile(folder / "rgb.png");
    test::WriteFile(folder / "cut.png", {whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3)});
    whole[whole.size() - 1] ^= 0xFF; // the end chunk's checksum, after every row
    test::WriteFile(folder / "bad-end.png", whole);
    test::WriteFirstHalf(folder / "plain.tiff", folder / "cut.tiff");
    // A strip that cannot be read near the top of a picture read on two threads: the thread
    // reading the other strips stops too (it would wait for rows that never come).
    whole = test::ReadFile(folder / "lzw.tiff");
    std::fill(whole.begin() + static_cast<long>(whole.size() / 10), whole.begin() + static_cast<long>(whole.size() / 10 + 32), '\xFF');
    test::WriteFile(folder / "bad-lzw.tiff", whole);
    // The same in CMYK, read by two readers and converted on a third thread.
    whole = test::ReadFile(folder / "cmyk.tiff");
    std::fill(whole.begin() + static_cast<long>(whole.size() / 10), whole.begin() + static_cast<long>(whole.size() / 10 + 32), '\xFF');
    test::WriteFile(folder / "bad-cmyk.tiff", whole);
    for (const char* name : {"cut.png", "bad-end.png", "cut.tiff", "bad-lzw.tiff", "bad-cmyk.tiff"}) {
        SCOPED_TRACE(name);
        const auto arrival = engine::FileReference(folder / name).OpenAsArrivingPicture();
        try {
            engine::SaveArrivingPicture(*arrival, engine::FileReference(folder / "out.jpg"), engine::Picture::kFormatJPEG, 80);
            ADD_FAILURE() << "saved a picture whose file is damaged";
        } catch (const engine::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Could not open “") + name + "”.");
            EXPECT_EQ(e.Detail(), "The picture is damaged or cut short.");
        }
        EXPECT_FALSE(fs::exists(folder / "out.jpg"));
        EXPECT_THROW(engine::FileReference(folder / name).OpenAsPicture(), engine::Error) << "the window refuses it too";
    }
}

// A decode that hands over every row and only then fails writes nothing. The decode below fails
// once the save has returned, or after half a second: a save that does not wait for the end of
// the decode writes its file every time, one that waits never does.
TEST(SaveJpeg, DecodeFailingAfterItsLastRowWritesNothing)
{
    test::TempFolder folder;
    const std::string path = folder / "out.jpg";
    std::mutex mutex;
    std::condition_variable changed;
    bool save_returned = false;
    engine::PictureArrival arrival([&](engine::RowSink& self) -> engine::PicturePtr {
        const auto picture = test::ToPicture(test::Gradient(64, 48));
        self.Started(picture);
        self.RowsFinal(picture->Height());
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return save_returned; });
        throw engine::Error("Could not open “late.png”.", "The picture is damaged or cut short.");
    }, engine::PictureArrival::Rows::kKeptEvery);
    try {
        engine::SaveArrivingPicture(arrival, engine::FileReference(path), engine::Picture::kFormatJPEG, 80);
        ADD_FAILURE() << "the save succeeded although the decode failed";
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), "Could not open “late.png”.");
    }
    {
        const std::lock_guard lock(mutex);
        save_returned = true;
    }
    changed.notify_all();
    EXPECT_FALSE(fs::exists(path)) << "a JPEG was written for a picture whose decode failed";
}

// A signal that comes while a picture's header is being read cancels its decode before there is
// a picture: the save and the writing to standard output end with an error, and write nothing.
TEST(SaveJpeg, DecodeCancelledBeforeItsPictureWritesNothing)
{
    test::TempFolder folder;
    const std::string path = folder / "out.jpg";
    for (const bool to_a_file : {true, false}) {
        SCOPED_TRACE(to_a_file ? "to a file" : "to an open file");
        engine::PictureArrival arrival([](engine::RowSink& self) -> engine::PicturePtr {
            while (!self.Cancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw engine::DecodeCancelled();
        }, engine::PictureArrival::Rows::kTakenInOrder);
        arrival.Cancel();
        test::TempFolder out;
        const engine::FileDescriptor file(::open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        try {
            if (to_a_file)
                engine::SaveArrivingPicture(arrival, engine::FileReference(path), engine::Picture::kFormatJPEG, 80);
            else
                engine::WriteArrivingPicture(arrival, file.get(), "Could not save “-”.", 80);
            ADD_FAILURE() << "a picture that never came was saved";
        } catch (const engine::Error& e) {
            EXPECT_EQ(e.Detail(), "The picture could not be read to its end.");
        }
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(fs::file_size(out / "stdout"), 0u);
    }
}

} // namespace
