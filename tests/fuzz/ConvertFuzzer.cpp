// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry for korvantile-convert's path: any bytes, as a file decoded on a thread of its
// own while its rows are encoded, then written as a JPEG file. Built with AddressSanitizer, and
// separately with ThreadSanitizer for the hand-over between the two threads.

#include "tests/fuzz/EnginePath.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A folder of its own in memory where there is one, so that the safe writing's flush costs little.
std::string work_folder()
{
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string pattern = std::string(base) + "/korvantile-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()))
            return pattern;
    }
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string folder = work_folder();
    static const std::string input = folder + "/input", output = folder + "/output.jpg";
    const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) || ::close(fd) != 0)
        __builtin_trap();
    test::TakeThroughConverter(input, output);
    ::unlink(output.c_str());
    return 0;
}
