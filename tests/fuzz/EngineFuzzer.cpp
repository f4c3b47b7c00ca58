// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry: any bytes, handed to the engine as a file through a path, exactly as a chosen
// file is.

#include "tests/fuzz/EnginePath.h"

#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = ::memfd_create("picture", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::ftruncate(fd, 0) != 0 || (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
        __builtin_trap();
    test::TakeThroughEngine(path);
    return 0;
}
