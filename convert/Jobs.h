// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What korvantile-convert is to do: each input picture and the JPEG file it becomes.

#include "convert/Options.h"

#include <cstddef>
#include <string>
#include <vector>

namespace korvantile::convert {

struct Job {
    std::string input;
    std::string output;
    int page = 0; // which of the input's pages: 0 for the first
    bool one_of_pages = false; // one of several pages, each its own job (--all-pages)
};

struct JobList {
    std::vector<Job> jobs;
    std::size_t passed_over = 0;     // files in the folders searched that are not pictures
    std::vector<std::string> failures; // folders that could not be searched, in the program's words
};

// The inputs given, those of the list and those found in the folders, each with its output:
// OUTPUT itself; DIRECTORY/<name>.jpg for an input given by name or by an absolute or upward
// path; DIRECTORY/<path>.jpg for a relative path from the list, and for a picture found under a
// folder, at its path relative to that folder. Throws std::invalid_argument when the list cannot
// be read.
JobList JobsFor(const Options& options);

// The job for a picture found under `folder` (-r), at `path`: DIRECTORY/<its path from the
// folder>.jpg.
Job JobForFound(const std::string& directory, const std::string& folder, const std::string& path);

// The jobs for each page of a picture of `pages` pages: the output's name with the page's number
// before its extension, from NAME-1.jpg to NAME-N.jpg, the numbers padded with zeros to the width
// of N's so that they sort in order.
std::vector<Job> EachPage(const Job& job, int pages);

// Whether the file is a BMP, PNG or TIFF picture (which may still be damaged): one whose name
// ends in that format's extension (.bmp, .png, .tif, .tiff, any case) and that begins with its
// signature is; any other must hold that format's headers, so that a text that merely begins
// with "BM" or "MM\0*" is not.
bool LooksLikePicture(const std::string& path);

} // namespace korvantile::convert
