// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A reference to a file by its path: what the engine opens pictures from and saves them to. The
// file dialogs hand out FolderItems, which are file references too.

#include "engine/core/FileNames.h"
#include "engine/core/Picture.h"
#include "engine/core/PictureFormats.h"

#include <cstdint>
#include <memory>
#include <string>

namespace engine {

class PictureArrival;

// How a picture is opened to become a JPEG file as it arrives (OpenAsArrivingPicture).
struct ConversionOptions {
    // A picture wider or taller than this (when given) is refused from its header; a picture
    // shrunk to fit a box is not, for its JPEG is smaller.
    std::int64_t largest_side = 0;
    // Without it, what the file says about itself is not read, and its JPEG has pixels and
    // colour profile only.
    bool with_metadata = true;
    // Which of the file's pages (see Pages): 0 for the first.
    int page = 0;
    // Shrunk as it arrives to fit inside this box, its aspect kept, never enlarged (see
    // FittedSize); as it is when either side is 0.
    PictureSize fit;
    // The profile a CMYK picture without one of its own is converted through.
    std::string cmyk_profile = kStandardCmykProfile;
};

class FileReference {
public:
    explicit FileReference(std::string native_path) : m_path(std::move(native_path)) {}

    const std::string& NativePath() const noexcept { return m_path; }
    std::string DisplayName() const { return DisplayNameOf(m_path); }
    // The headlines of a failed open and a failed save: "Could not open “name”."
    std::string OpenHeadline() const { return OpenHeadlineOf(m_path); }
    std::string SaveHeadline() const { return SaveHeadlineOf(m_path); }

    // Decodes the file into a new picture; throws engine::Error when it cannot.
    PicturePtr OpenAsPicture() const;
    // The same decode, run on a thread of its own: the picture is handed over while it arrives,
    // for SaveArrivingPicture to encode its rows as they come. The rows are taken in order, as
    // SaveArrivingPicture does: a large picture may arrive through a window of rows, and its
    // pixels are not all there at the end.
    std::unique_ptr<PictureArrival> OpenAsArrivingPicture(const ConversionOptions& conversion = {}) const;
    // How many pages the file holds: those of a TIFF file, but for the smaller copies of a page
    // and the masks that some writers add as pages of their own; 1 for any other file, and for
    // one that cannot be read (its open then says why).
    int Pages() const;
    // The decode of OpenAsPicture on a thread of its own, every row kept: the picture is the
    // arrival's once it has ended. Cancelling the arrival stops the decode at its next rows.
    // For the window, which saves what it opens as JPEG: a picture wider or taller than JPEG can
    // hold is refused from its header, before any memory is taken for it.
    std::unique_ptr<PictureArrival> StartOpening() const;

private:
    std::string m_path;
};

} // namespace engine
