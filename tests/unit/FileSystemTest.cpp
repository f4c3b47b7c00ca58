// SPDX-License-Identifier: GPL-3.0-or-later
// What the file system can do to an open or a save: files that cannot be read, that are not
// files, that change while they are read; targets on another file system; and file names of every
// kind people and programs make.

#include "engine/core/Error.h"
#include "engine/core/PictureArrival.h"
#include "engine/front/FileReference.h"
#include "engine/front/Saving.h"
#include "engine/front/TemporaryFile.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Jpeg.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string open_refusal(const std::string& path)
{
    try {
        engine::FileReference(path).OpenAsPicture();
    } catch (const engine::Error& e) {
        return std::string(e.what()) + " " + e.Detail();
    }
    return "(opened)";
}

TEST(OpenFaults, UnreadableFilesAndDevicesAreRefusedWithoutBlocking)
{
    test::TempFolder folder;
    test::WritePng(folder / "secret.png", test::Gradient(8, 8));
    fs::permissions(folder / "secret.png", fs::perms::owner_write);
    fs::permissions(folder.path(), fs::perms::all);
    EXPECT_TRUE(test::AsOrdinaryUser([&] {
        return open_refusal(folder / "secret.png") ==
               "Could not open “secret.png”. You do not have permission to read the file.";
    }));
    for (const char* device : {"/dev/zero", "/dev/null"})
        EXPECT_NE(open_refusal(device).find("not a regular file"), std::string::npos) << device;
}

// A file rewritten, cut and grown by another program while it is read either opens whole or is
// refused; it never brings the program down.
TEST(OpenFaults, FileChangingWhileItIsReadOpensOrIsRefused)
{
    test::TempFolder folder;
    const std::string path = folder / "changing.png";
    test::WritePng(folder / "whole.png", test::Gradient(600, 400));
    test::WriteBmp(folder / "whole.bmp", test::Gradient(600, 400), {.bits = 8, .rle = true});
    test::WriteTiff(folder / "whole.tiff", test::Gradient(600, 400), {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW});
    for (const char* source : {"whole.png", "whole.bmp", "whole.tiff"}) {
        const auto bytes = test::ReadFile(folder / source);
        test::WriteFile(path, bytes);
        std::atomic<bool> done{false};
        std::thread changer([&] {
            for (std::size_t cut = bytes.size(); !done; cut = cut > 64 ? cut * 7 / 8 : bytes.size()) {
                fs::resize_file(path, cut);
                fs::resize_file(path, bytes.size() * 2);
            }
        });
        for (int i = 0; i < 40; ++i) {
            try {
                const auto picture = engine::FileReference(path).OpenAsPicture();
                EXPECT_EQ(picture->Width(), 600) << source;
                EXPECT_EQ(picture->Height(), 400) << source;
            } catch (const engine::Error& e) {
                EXPECT_STREQ(e.what(), "Could not open “changing.png”.");
            }
        }
        done = true;
        changer.join();
    }
}

// A program that has the picture open for writing, or mapped to write to it (its pages dirtied
// before the read, so that its writes change no time stamp), may change it while it is read:
// where the system can tell (a read lease), the picture is refused, as the window and a conversion
// open it; once the writer has let go, it opens. A program that opens the picture for writing while
// it is read waits until the read is over, which then refuses the picture.
TEST(OpenFaults, PictureThatAnotherProgramMayWriteToIsRefused)
{
    test::TempFolder folder;
    if (!test::LeasesWork(folder.path()))
        GTEST_SKIP() << "no read lease can be had here (another user's folder, or a file system without leases)";
    const std::string path = folder / "held.png";
    test::WritePng(path, test::Gradient(64, 48));
    const std::string refused = "Could not open “held.png”. Another program has the file open to write to it; try again when it has finished.";
    auto conversion_refusal = [&] {
        try {
            engine::FileReference(path).OpenAsArrivingPicture()->WaitForEnd();
        } catch (const engine::Error& e) {
            return std::string(e.what()) + " " + e.Detail();
        }
        return std::string("(opened)");
    };
    {
        const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(open_refusal(path), refused) << "open for writing";
        EXPECT_EQ(conversion_refusal(), refused) << "open for writing";
        // Mapped to be written to, a page dirtied, the descriptor closed: the mapping holds it.
        void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        close(writer);
        volatile std::uint8_t* byte = static_cast<std::uint8_t*>(mapped) + 100;
        *byte = *byte;
        EXPECT_EQ(open_refusal(path), refused) << "mapped";
        EXPECT_EQ(conversion_refusal(), refused) << "mapped";
        munmap(mapped, 4096);
    }
    EXPECT_EQ(open_refusal(path), "(opened)");
    EXPECT_EQ(conversion_refusal(), "(opened)");

    // Opened for writing while the window's open reads it: the writer's open waits for the read.
    test::Rgba noise{3000, 2000, {}};
    std::mt19937 random(7);
    for (int i = 0; i < 3000 * 2000; ++i)
        noise.pixels.insert(noise.pixels.end(), {std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random()), 255});
    test::WritePng(path, noise);
    const auto decode = engine::FileReference(path).StartOpening();
    decode->WaitForRows(1);
    const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    close(writer);
    try {
        decode->WaitForEnd();
        ADD_FAILURE() << "opened a picture that was opened for writing while it was read";
    } catch (const engine::Error& e) {
        EXPECT_EQ(std::string(e.what()) + " " + e.Detail(),
                  "Could not open “held.png”. The file changed while it was being read; try again when it is complete.");
    }
}

// A file rewritten while its rows arrive would give a JPEG whose top is the old picture and whose
// bottom is the new one: it is refused, and the JPEG already there is kept. The decoder cannot
// finish before the save takes its rows (they pass through a window), so the file is rewritten
// while it is being read every time: in place and at the same size, or cut and written anew.
TEST(OpenFaults, FileChangedWhileItIsReadIsRefusedAndNothingIsWritten)
{
    test::TempFolder folder;
    const test::Rgba before = test::Gradient(1100, 1000), after = test::Gradient(1100, 1000, true);
    const struct {
        const char* name;
        void (*write)(const std::string&, const test::Rgba&);
    } kinds[] = {
        {"a.bmp", [](const std::string& path, const test::Rgba& rgba) { test::WriteBmp(path, rgba, {.bits = 24}); }},
        {"a.png", [](const std::string& path, const test::Rgba& rgba) {
             test::WritePngVariant(path, rgba, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
         }},
        {"a.tiff", [](const std::string& path, const test::Rgba& rgba) {
             test::WriteTiff(path, rgba, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_NONE});
         }},
        {"lzw.tiff", [](const std::string& path, const test::Rgba& rgba) {
             test::WriteTiff(path, rgba, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW});
         }},
    };
    const std::string output = folder / "out.jpg";
    for (const auto& kind : kinds) {
        for (const bool same_size : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (same_size ? ", rewritten in place" : ", cut and written anew"));
            const std::string source = folder / kind.name, replacement = folder / "replacement";
            kind.write(source, before);
            kind.write(replacement, after);
            test::WriteFile(output, {'o', 'l', 'd'});
            const auto arrival = engine::FileReference(source).OpenAsArrivingPicture();
            ASSERT_LT(arrival->Picture()->RowsHeld(), arrival->Picture()->Height());
            const auto bytes = test::ReadFile(replacement);
            // The writer is another program's: where the decoder holds a read lease, its open
            // waits until the decoder has let the lease go, which the decoder does once its rows
            // have been taken; the rows are taken once the open has broken the lease (or, with
            // no lease, once the file has been written).
            std::atomic<bool> written{false};
            std::thread writer([&] {
                const int fd = open(source.c_str(), O_WRONLY | O_CLOEXEC | (same_size ? 0 : O_TRUNC));
                EXPECT_GE(fd, 0);
                EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
                close(fd);
                written = true;
            });
            while (!written && !test::LeaseBeingBroken())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            try {
                engine::SaveArrivingPicture(*arrival, engine::FileReference(output), engine::Picture::kFormatJPEG, 80);
                ADD_FAILURE() << "saved a picture whose file changed while it was read";
            } catch (const engine::Error& e) {
                EXPECT_EQ(std::string(e.what()) + " " + e.Detail(),
                          std::string("Could not open “") + kind.name +
                              "”. The file changed while it was being read; try again when it is complete.");
            }
            writer.join();
            EXPECT_EQ(test::ReadFile(output), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
            for (const std::string& name : test::FilesIn(folder.path()))
                EXPECT_NE(name[0], '.') << "a temporary file was left";
        }
    }
    // A file replaced by another under its name after it was opened is refused too.
    test::WritePngVariant(folder / "a.png", before, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    const auto arrival = engine::FileReference(folder / "a.png").OpenAsArrivingPicture();
    arrival->Picture();
    fs::rename(folder / "replacement", folder / "a.png");
    EXPECT_THROW(engine::SaveArrivingPicture(*arrival, engine::FileReference(output), engine::Picture::kFormatJPEG, 80), engine::Error);
    // A symbolic link turned to another picture while it is read is refused too: the picture it
    // pointed to is untouched, so only the file now at the path tells.
    test::WritePngVariant(folder / "b.png", before, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    fs::create_symlink("a.png", folder / "link.png");
    const auto through_link = engine::FileReference(folder / "link.png").OpenAsArrivingPicture();
    through_link->Picture();
    fs::create_symlink("b.png", folder / "link.new");
    fs::rename(folder / "link.new", folder / "link.png");
    try {
        engine::SaveArrivingPicture(*through_link, engine::FileReference(output), engine::Picture::kFormatJPEG, 80);
        ADD_FAILURE() << "saved a picture whose link was turned to another while it was read";
    } catch (const engine::Error& e) {
        EXPECT_EQ(e.Detail(), "The file changed while it was being read; try again when it is complete.");
    }
    // Unchanged, it converts.
    engine::SaveArrivingPicture(*engine::FileReference(folder / "a.png").OpenAsArrivingPicture(), engine::FileReference(output),
                            engine::Picture::kFormatJPEG, 80);
    EXPECT_EQ(test::ReadJpeg(output).width, 1100);
}

TEST(SaveFaults, TargetLinkedToAnotherFileSystemIsWrittenThroughAndNothingIsLeft)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm here";
    test::TempFolder folder;
    char other[] = "/dev/shm/korvantile-test-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    const std::string target = std::string(other) + "/picture.jpg";
    test::WriteFile(target, {'o', 'l', 'd'});
    fs::create_symlink(target, folder / "link.jpg");
    test::ToPicture(test::Gradient(40, 30))->Save(engine::FileReference(folder / "link.jpg"), engine::Picture::kFormatJPEG, 50);
    EXPECT_TRUE(fs::is_symlink(folder / "link.jpg"));
    EXPECT_EQ(test::ReadJpeg(target).luma, test::LibjpegTable(50, 0));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
    fs::remove_all(other);
}

// A file being saved has no name until it is whole, so a program killed while it saves leaves
// nothing; it takes its name in place of a file there, or only where none is.
TEST(SaveFaults, ANewFileHasNoNameUntilItIsWholeAndTakesItsPlaceAsAsked)
{
    test::TempFolder folder;
    const std::string target = folder / "a.jpg";
    auto put = [](const engine::TemporaryFile& file, const std::string& text) {
        ASSERT_EQ(::write(file.Descriptor(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    {
        engine::TemporaryFile file(folder.path(), "a.jpg");
        ASSERT_EQ(file.Error(), 0);
        if (!file.Nameless())
            GTEST_SKIP() << "this file system cannot make a file without a name";
        put(file, "first");
        EXPECT_TRUE(test::FilesIn(folder.path()).empty());
        EXPECT_EQ(file.PutInPlace(target, false), 0);
    }
    {
        engine::TemporaryFile file(folder.path(), "a.jpg");
        put(file, "second");
        EXPECT_EQ(file.PutInPlace(target, false), EEXIST);
    }
    EXPECT_EQ(test::ReadFile(target), (std::vector<std::uint8_t>{'f', 'i', 'r', 's', 't'}));
    {
        engine::TemporaryFile file(folder.path(), "a.jpg");
        put(file, "third");
        EXPECT_EQ(file.PutInPlace(target, true), 0);
    }
    EXPECT_EQ(test::ReadFile(target), (std::vector<std::uint8_t>{'t', 'h', 'i', 'r', 'd'}));
    EXPECT_EQ(test::FilesIn(folder.path()), std::vector<std::string>{"a.jpg"});

    const pid_t child = fork();
    if (child == 0) {
        engine::TemporaryFile file(folder.path(), "killed.jpg");
        (void)!::write(file.Descriptor(), "half", 4);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(test::FilesIn(folder.path()), std::vector<std::string>{"a.jpg"}) << "a killed save left a file";
}

// The clean-up before a run removes only temporary files of this program's whose writer is gone:
// named and marked as it names them, holding nothing or the start of a JPEG, and locked by no
// one. Never a file of the user's that merely looks alike (a mark that does not hold, text
// inside), nor one that another run is writing.
TEST(SaveFaults, OnlyAbandonedTemporaryFilesOfThisProgramAreRemoved)
{
    test::TempFolder folder;
    using Bytes = std::vector<std::uint8_t>;
    const Bytes jpeg_start{0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, text{'m', 'i', 'n', 'e'};
    const std::string empty = engine::NewTemporaryNameFor("a.jpg"), half = engine::NewTemporaryNameFor("a.jpg"),
                      two_bytes = engine::NewTemporaryNameFor("a.jpg"), in_use = engine::NewTemporaryNameFor("a.jpg"),
                      with_text = engine::NewTemporaryNameFor("a.jpg"), for_b = engine::NewTemporaryNameFor("b.jpg");
    std::string wrong_mark = engine::NewTemporaryNameFor("a.jpg");
    wrong_mark.back() = wrong_mark.back() == 'x' ? 'y' : 'x';
    const std::vector<std::pair<std::string, Bytes>> planted{
        {".a.jpg.backup", jpeg_start}, {".a.jpg.notes1", {}}, {".a.jpg.korvantile-backup", jpeg_start},
        {".a.jpg.korvantile-Ab", {}}, {wrong_mark, jpeg_start}, {with_text, text}, {for_b, jpeg_start},
        {empty, {}}, {half, jpeg_start}, {two_bytes, {0xFF, 0xD8}}, {in_use, jpeg_start}};
    for (const auto& [name, bytes] : planted)
        test::WriteFile(folder / name, bytes);
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> users{".a.jpg.backup", ".a.jpg.notes1", ".a.jpg.korvantile-backup", ".a.jpg.korvantile-Ab",
                                         wrong_mark, with_text};
    const int lock = open((folder / in_use).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    engine::RemoveStaleTemporaries(folder.path(), {"a.jpg"});
    std::vector<std::string> left = users;
    left.insert(left.end(), {in_use, for_b});
    EXPECT_EQ(test::FilesIn(folder.path()), sorted(left));
    close(lock);
    engine::RemoveStaleTemporaries(folder.path(), {"a.jpg", "b.jpg"});
    EXPECT_EQ(test::FilesIn(folder.path()), sorted(users));
}

// Names with spaces, quotes, bytes that are not UTF-8, the longest a name may be, and a leading
// dash all open and save; messages show them as readable text.
TEST(FileNames, EveryKindOfNameOpensAndSavesAndReadsWellInMessages)
{
    test::TempFolder folder;
    const std::string names[] = {
        "holiday photo 1.png", "\"quoted\" 'and' `ticked`.png", "caf\xE9 latin-1.png", "-rf.png",
        std::string(251, 'n') + ".png", "tab\there.png", "ünïcödé 名前.png",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = folder / name;
        test::WritePng(path, test::Gradient(20, 10));
        const auto picture = engine::FileReference(path).OpenAsPicture();
        EXPECT_EQ(picture->Width(), 20);
        const std::string saved = path.substr(0, path.size() - 4) + ".jpg";
        picture->Save(engine::FileReference(saved), engine::Picture::kFormatJPEG, 80);
        EXPECT_EQ(test::ReadJpeg(saved).width, 20);

        fs::remove(path);
        const std::string message = open_refusal(path);
        EXPECT_TRUE(g_utf8_validate(message.c_str(), -1, nullptr)) << message;
        EXPECT_NE(message.find("does not exist"), std::string::npos) << message;
    }
    EXPECT_NE(open_refusal(folder / "caf\xE9 latin-1.png").find("caf\xEF\xBF\xBD latin-1.png"), std::string::npos)
        << "a byte that is not UTF-8 shows as a replacement character";
}

} // namespace
