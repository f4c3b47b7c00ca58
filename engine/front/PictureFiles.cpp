// SPDX-License-Identifier: GPL-3.0-or-later
// Opening and saving pictures: the file operations of the picture type, the file reference and
// the arrival, built on the codecs. They are defined here rather than beside their declarations
// so that the codecs, which make pictures, and the types that open and save through them do not
// need each other.

#include "engine/codecs/JpegEncoder.h"
#include "engine/codecs/PictureDecoder.h"
#include "engine/core/Error.h"
#include "engine/core/FileDescriptor.h"
#include "engine/core/Picture.h"
#include "engine/core/PictureArrival.h"
#include "engine/core/Shrink.h"
#include "engine/front/FileReference.h"
#include "engine/front/SafeFile.h"
#include "engine/front/Saving.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace fw {
namespace {

// Encodes the picture (or the rows of it that arrive), checked first. With an arrival, a picture
// whose file turns out damaged, even after its last row, fails with the decode's own error.
JpegBytes encoded(const Picture& picture, const std::string& headline, int format, int quality, PictureArrival* arrival,
                  JpegCoding coding)
{
    if (format != Picture::kFormatJPEG)
        throw Error(headline, Format(Tr("The picture format code {0} is not one this program writes; it writes JPEG ({1})."),
                                     {std::to_string(format), std::to_string(Picture::kFormatJPEG)}));
    if (quality < 0 || quality > 100)
        throw Error(headline, Format(Tr("The JPEG quality {0} is outside the range 0 to 100."), {std::to_string(quality)}));
    if (picture.Width() > kLargestJpegSide || picture.Height() > kLargestJpegSide)
        throw Error(headline, Format(Tr("JPEG cannot hold a picture wider or taller than {0} pixels; this one is {1} × {2} "
                                        "pixels."),
                                     {std::to_string(kLargestJpegSide), std::to_string(picture.Width()),
                                      std::to_string(picture.Height())}));
    JpegBytes jpeg;
    try {
        jpeg = EncodeJpeg(picture, quality, arrival, coding);
    } catch (const Error& e) {
        if (arrival) {
            arrival->Cancel();
            arrival->WaitForEnd(); // a decode that failed says why in its own words
        }
        throw Error(headline, e.Detail());
    } catch (const std::bad_alloc&) {
        if (arrival) {
            arrival->Cancel();
            arrival->WaitForEnd();
        }
        throw OutOfMemoryError(headline, Tr("There is not enough memory to encode the picture as JPEG."));
    }
    if (arrival)
        arrival->WaitForEnd();
    return jpeg;
}

// Encodes and writes the file safely: nothing is written for a picture that could not be encoded.
void save(const Picture& picture, const FileReference& file, int format, int quality, PictureArrival* arrival,
          Existing existing = Existing::kReplaced, JpegCoding coding = {}, const SourceAttributes* like = nullptr)
{
    const std::string headline = file.SaveHeadline();
    try {
        const JpegBytes jpeg = encoded(picture, headline, format, quality, arrival, coding);
        WriteFileSafely(file.NativePath(), jpeg.bytes(), headline, existing, like);
    } catch (Error& e) {
        e.Concerns(FailureOf::kSave, file.NativePath()); // (a decode's own failure names its file)
        throw;
    }
}

} // namespace

void Picture::Save(const FileReference& file, int format, int quality) const { save(*this, file, format, quality, nullptr); }

PicturePtr Picture::Open(const FileReference& file) { return DecodePictureFile(file.NativePath()); }

PicturePtr FileReference::OpenAsPicture() const { return DecodePictureFile(m_path); }

std::unique_ptr<PictureArrival> FileReference::OpenAsArrivingPicture(const ConversionOptions& conversion) const
{
    const bool fits = conversion.fit.width > 0 && conversion.fit.height > 0;
    DecodeOptions options{fits ? 0 : conversion.largest_side, conversion.with_metadata, true, conversion.page, conversion.fit,
                          conversion.cmyk_profile};
    auto decoding = std::make_unique<PictureArrival>(
        [path = m_path, options](PictureArrival& arrival) { return DecodePictureFile(path, &arrival, options); },
        PictureArrival::Rows::kTakenInOrder);
    if (!fits)
        return decoding;
    // The shrinking needs the larger picture's size, which its header gives.
    const PicturePtr larger = decoding->Picture();
    if (!larger) // cancelled: there is nothing to shrink
        return decoding;
    const PictureSize size = FittedSize(larger->Width(), larger->Height(), conversion.fit);
    if (size == PictureSize{larger->Width(), larger->Height()})
        return decoding;
    return ShrinkArrivingPicture(std::move(decoding), size);
}

int FileReference::Pages() const { return PagesOfFile(m_path); }

std::unique_ptr<PictureArrival> FileReference::StartOpening() const
{
    return std::make_unique<PictureArrival>(
        [path = m_path](PictureArrival& arrival) {
            DecodeOptions options;
            options.largest_side = kLargestJpegSide;
            return DecodePictureFile(path, &arrival, options);
        },
        PictureArrival::Rows::kKeptEvery);
}

void SaveArrivingPicture(PictureArrival& arrival, const FileReference& file, int format, int quality, Existing existing,
                         JpegCoding coding, const SourceAttributes* like)
{
    const PicturePtr picture = arrival.Picture();
    save(*picture, file, format, quality, &arrival, existing, coding, like);
}

void WriteArrivingPicture(PictureArrival& arrival, int fd, const std::string& headline, int quality, JpegCoding coding)
{
    const PicturePtr picture = arrival.Picture();
    const JpegBytes jpeg = encoded(*picture, headline, Picture::kFormatJPEG, quality, &arrival, coding);
    if (const int error = WriteAll(fd, jpeg.data.get(), jpeg.size))
        throw Error(headline, Format(Tr("It could not be written: {0}."), {std::strerror(error)}));
}

} // namespace fw
