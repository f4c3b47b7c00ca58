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

namespace engine {
namespace {

// Encodes the picture as its rows come from `rows`, checked first. A picture whose file turns out
// damaged, even after its last row, fails with the decode's own error.
JpegBytes encoded(const Picture& picture, const std::string& headline, int format, int quality, RowSource& rows,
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
        jpeg = EncodeJpeg(picture, quality, rows, coding);
    } catch (const Error& e) {
        rows.Cancel();
        rows.WaitForEnd(); // a decode that failed says why in its own words
        throw Error(headline, e.Detail());
    } catch (const std::bad_alloc&) {
        rows.Cancel();
        rows.WaitForEnd();
        throw OutOfMemoryError(headline, Tr("There is not enough memory to encode the picture as JPEG."));
    }
    rows.WaitForEnd();
    return jpeg;
}

// Encodes and writes the file safely: nothing is written for a picture that could not be encoded.
void save(const Picture& picture, const FileReference& file, int format, int quality, RowSource& rows,
          Existing existing = Existing::kReplaced, JpegCoding coding = {}, const SourceAttributes* like = nullptr)
{
    const std::string headline = file.SaveHeadline();
    try {
        const JpegBytes jpeg = encoded(picture, headline, format, quality, rows, coding);
        WriteFileSafely(
            file.NativePath(), [&jpeg](int fd) { return jpeg.WriteTo(fd); }, headline, existing, like);
    } catch (Error& e) {
        e.Concerns(FailureOf::kSave, file.NativePath()); // (a decode's own failure names its file)
        throw;
    }
}

// The arrival's picture; an arrival stopped before its decoder made one ends the saving here.
PicturePtr arrived(PictureArrival& arrival, const std::string& headline)
{
    PicturePtr picture = arrival.Picture();
    if (!picture)
        throw Error(headline, Tr("The picture could not be read to its end."));
    return picture;
}

} // namespace

void Picture::Save(const FileReference& file, int format, int quality) const
{
    WholePictureSource rows(*this);
    save(*this, file, format, quality, rows);
}

PicturePtr Picture::Open(const FileReference& file) { return DecodePictureFile(file.NativePath()); }

PicturePtr FileReference::OpenAsPicture() const { return DecodePictureFile(m_path); }

std::unique_ptr<PictureArrival> FileReference::OpenAsArrivingPicture(const ConversionOptions& conversion) const
{
    const bool fits = conversion.fit.width > 0 && conversion.fit.height > 0;
    DecodeOptions options{fits ? 0 : conversion.largest_side, conversion.with_metadata, true, conversion.page, conversion.fit,
                          conversion.cmyk_profile};
    return std::make_unique<PictureArrival>(
        [path = m_path, options, fits](RowSink& arrival) {
            if (!fits)
                return DecodePictureFile(path, arrival, options);
            // Shrunk on the decoder's thread as the rows come.
            Shrinking smaller(arrival, options.fit);
            return smaller.Result(DecodePictureFile(path, smaller, options));
        },
        PictureArrival::Rows::kTakenInOrder);
}

int FileReference::Pages() const { return PagesOfFile(m_path); }

std::unique_ptr<PictureArrival> FileReference::StartOpening() const
{
    return std::make_unique<PictureArrival>(
        [path = m_path](RowSink& arrival) {
            DecodeOptions options;
            options.largest_side = kLargestJpegSide;
            return DecodePictureFile(path, arrival, options);
        },
        PictureArrival::Rows::kKeptEvery);
}

void SaveArrivingPicture(PictureArrival& arrival, const FileReference& file, int format, int quality, Existing existing,
                         JpegCoding coding, const SourceAttributes* like)
{
    const PicturePtr picture = arrived(arrival, file.SaveHeadline());
    save(*picture, file, format, quality, arrival, existing, coding, like);
}

void SavePictureRows(const Picture& picture, RowSource& rows, const FileReference& file, int format, int quality)
{
    save(picture, file, format, quality, rows);
}

void WriteArrivingPicture(PictureArrival& arrival, int fd, const std::string& headline, int quality, JpegCoding coding)
{
    const PicturePtr picture = arrived(arrival, headline);
    const JpegBytes jpeg = encoded(*picture, headline, Picture::kFormatJPEG, quality, arrival, coding);
    if (const int error = jpeg.WriteTo(fd))
        throw Error(headline, Format(Tr("It could not be written: {0}."), {std::strerror(error)}));
}

} // namespace engine
