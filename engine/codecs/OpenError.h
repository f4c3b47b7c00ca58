// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The error of a picture file that cannot be opened: "Could not open “name”." and the cause.

#include "engine/core/Error.h"
#include "engine/core/FileNames.h"
#include "engine/core/Translation.h"

#include <cstdint>
#include <string>

namespace engine {

class OpenError : public Error {
public:
    OpenError(const std::string& path, const std::string& cause) : Error(FailureOf::kOpen, path, OpenHeadlineOf(path), cause) {}

    // "The picture is damaged or cut short.", and which check found it so (see Error::Reason).
    static OpenError Damaged(const std::string& path, std::string reason)
    {
        OpenError damaged(path, Tr("The picture is damaged or cut short."));
        damaged.SetReason(std::move(reason));
        return damaged;
    }

    // For a picture whose header declares more pixels than this computer can hold, at most
    // `most_pixels`.
    static OpenError TooLarge(const std::string& path, std::int64_t width, std::int64_t height, std::int64_t most_pixels)
    {
        const auto megapixels = static_cast<unsigned long>(most_pixels / 1'000'000);
        return OpenError(path, Format(TrPlural("The picture is {0} × {1} pixels, more than this computer can hold "
                                               "(at most {2} megapixel).",
                                               "The picture is {0} × {1} pixels, more than this computer can hold "
                                               "(at most {2} megapixels).",
                                               megapixels),
                                      {std::to_string(width), std::to_string(height), std::to_string(megapixels)}));
    }
};

} // namespace engine
