// SPDX-License-Identifier: GPL-3.0-or-later
// Bytes held in memory up to a limit and in a scratch file beyond it: read back and written out
// as they were appended, wherever each piece lies; kept in memory where no scratch file can be
// made or written.

#include "engine/core/SpillingBytes.h"
#include "tests/support/Pictures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes counting(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Appended in pieces of growing sizes.
engine::SpillingBytes appended(const Bytes& bytes, std::size_t in_memory)
{
    engine::SpillingBytes spilling(in_memory);
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1)
        spilling.Append(bytes.data() + at, std::min(piece, bytes.size() - at));
    return spilling;
}

Bytes written_out(const engine::SpillingBytes& spilling)
{
    test::TempFolder folder;
    const std::string path = folder / "out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(spilling.WriteTo(fd), 0);
    ::close(fd);
    return test::ReadFile(path);
}

// TMPDIR set for as long as it lives.
class TemporaryFolderSetTo {
public:
    explicit TemporaryFolderSetTo(const std::string& folder)
    {
        if (const char* before = std::getenv("TMPDIR"))
            m_before = before;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderSetTo()
    {
        if (m_before)
            ::setenv("TMPDIR", m_before->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> m_before;
};

TEST(SpillingBytes, ReadBackAndWrittenOutAsAppendedAcrossMemoryAndTheScratchFile)
{
    const Bytes bytes = counting(3 << 20);
    for (const std::size_t in_memory : {std::size_t{0}, std::size_t{1000}, std::size_t{3 << 20}, SIZE_MAX}) {
        SCOPED_TRACE(in_memory);
        const engine::SpillingBytes spilling = appended(bytes, in_memory);
        EXPECT_EQ(spilling.Size(), bytes.size());
        EXPECT_EQ(spilling.Spilled(), bytes.size() - std::min(in_memory, bytes.size()));
        EXPECT_EQ(spilling.Copy(), bytes);
        EXPECT_EQ(written_out(spilling), bytes);
        // Pieces that start and end in memory, in the file, and across the two.
        for (const auto& [from, size] : {std::pair<std::size_t, std::size_t>{0, 10}, {990, 20}, {1000, 5000}, {5, 3 << 20}}) {
            Bytes piece(std::min(size, bytes.size() - from));
            ASSERT_EQ(spilling.Read(from, piece.size(), piece.data()), 0);
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), bytes.begin() + static_cast<long>(from)));
        }
    }
}

TEST(SpillingBytes, StayInMemoryWhereNoScratchFileCanBeMadeOrWritten)
{
    const Bytes bytes = counting(100000);
    {
        // No folder for it.
        const engine::SpillingBytes spilling = [&] {
            TemporaryFolderSetTo nowhere("/nonexistent-folder-for-scratch");
            return appended(bytes, 100);
        }();
        EXPECT_EQ(spilling.Spilled(), 0u);
        EXPECT_EQ(spilling.Copy(), bytes);
        EXPECT_EQ(written_out(spilling), bytes);
    }
    {
        // A scratch file that fills up part way: what it took, and the rest in memory.
        struct sigaction ignore {}, before {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &before);
        rlimit limit{}, was{};
        ::getrlimit(RLIMIT_FSIZE, &was);
        limit = was;
        limit.rlim_cur = 40000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const engine::SpillingBytes spilling = appended(bytes, 100);
        ::setrlimit(RLIMIT_FSIZE, &was);
        ::sigaction(SIGXFSZ, &before, nullptr);
        EXPECT_GT(spilling.Spilled(), 0u);
        EXPECT_LE(spilling.Spilled(), 40000u);
        EXPECT_EQ(spilling.Size(), bytes.size());
        EXPECT_EQ(spilling.Copy(), bytes);
        EXPECT_EQ(written_out(spilling), bytes);
    }
}

} // namespace
