#pragma once
// The error of a picture file that cannot be opened: "Could not open “name”." and the cause;
// and what the decoders share to read the file.

#include "framework/Error.h"
#include "framework/Handles.h"
#include "framework/Picture.h"

namespace fw {

class OpenError : public Error {
public:
    OpenError(const std::string& path, const std::string& cause) : Error(headline(path), cause) {}

    // For a picture whose header declares more pixels than this computer can hold.
    static OpenError TooLarge(const std::string& path, std::int64_t width, std::int64_t height)
    {
        return OpenError(path, "The picture is " + std::to_string(width) + " × " + std::to_string(height) +
                                   " pixels, more than this computer can hold (at most " +
                                   std::to_string(Picture::MaximumPixels() / 1'000'000) + " megapixels).");
    }

private:
    static std::string headline(const std::string& path)
    {
        GCharPtr name(g_filename_display_basename(path.c_str()));
        return "Could not open “" + std::string(name.get()) + "”.";
    }
};

// A descriptor of its own for a decoder, on the same open file and at its start (the first
// bytes have been read to tell the format). Throws OpenError when the file cannot be read again.
int DuplicateAtStart(int fd, const std::string& path);

} // namespace fw
