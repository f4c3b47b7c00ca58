// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegStripes.h"

namespace engine {
namespace {

std::size_t big_endian16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The segments of a file up to its scan's header, each as [start, end): false where the file does
// not begin so, or its scan is followed by something other than the end of the file.
template <typename Each>
bool each_segment(std::span<const std::uint8_t> file, Each&& each, std::size_t* data = nullptr)
{
    if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8)
        return false;
    for (std::size_t at = 2; at + 4 <= file.size();) {
        const std::uint8_t marker = file[at + 1];
        const std::size_t length = big_endian16(file, at + 2);
        const std::size_t end = at + 2 + length;
        if (file[at] != 0xFF || length < 2 || end > file.size())
            return false;
        // Baseline sequential only: a frame of any other kind ends the walk.
        if ((marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8) || marker == 0xDD)
            return false;
        each(marker, at, end);
        if (marker == 0xDA) {
            if (file[file.size() - 2] != 0xFF || file[file.size() - 1] != 0xD9 || end + 2 > file.size())
                return false;
            if (data)
                *data = end;
            return true;
        }
        at = end;
    }
    return false;
}

} // namespace

std::optional<JpegHead> HeadOfStripes(std::span<const std::uint8_t> file, std::uint32_t height)
{
    JpegHead head;
    head.segments.assign(file.begin(), file.begin() + 2);
    bool frame = false;
    const bool baseline = each_segment(file, [&](std::uint8_t marker, std::size_t from, std::size_t end) {
        auto& to = marker == 0xC4 ? head.tables : marker == 0xDA ? head.scan : head.segments;
        const std::size_t at = to.size();
        to.insert(to.end(), file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(end));
        // The frame's height: its length, precision, then the height.
        if (marker == 0xC0 && end - from >= 9) {
            to[at + 5] = static_cast<std::uint8_t>(height >> 8);
            to[at + 6] = static_cast<std::uint8_t>(height & 0xFF);
            frame = true;
        }
    });
    if (!baseline || !frame)
        return std::nullopt;
    return head;
}

void AppendJpegHead(const JpegHead& head, std::span<const std::uint8_t> tables, std::uint32_t interval, SpillingBytes& out)
{
    out.Append(head.segments.data(), head.segments.size());
    out.Append(tables.data(), tables.size());
    if (interval) {
        const std::uint8_t restart[6] = {0xFF, 0xDD, 0, 4, static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval & 0xFF)};
        out.Append(restart, sizeof restart);
    }
    out.Append(head.scan.data(), head.scan.size());
}

std::optional<std::span<const std::uint8_t>> ScanDataOf(std::span<const std::uint8_t> file)
{
    std::size_t data = 0;
    if (!each_segment(file, [](std::uint8_t, std::size_t, std::size_t) {}, &data))
        return std::nullopt;
    return file.subspan(data, file.size() - 2 - data);
}

} // namespace engine
