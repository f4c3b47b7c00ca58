// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Folders watched for pictures that arrive (--watch): scanning stations drop their TIFFs into a
// folder, and each is converted once its writer has finished with it. Built on inotify: a file
// closed after writing, or moved in, is news; so is a folder made or moved in below, which is
// watched from then on, and whatever it holds already.

#include "engine/core/FileDescriptor.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace korvantile::convert {

class FolderWatch {
public:
    // Watches each folder and every folder below it. Throws std::runtime_error with a sentence
    // when the system gives no watch (too many watched folders: fs.inotify.max_user_watches).
    explicit FolderWatch(const std::vector<std::string>& folders);

    struct News {
        // Files written and closed, or moved in, that have been quiet for the settling time
        // since: each once, however many times it was written meanwhile.
        std::vector<std::string> settled;
        // So much happened at once that the system dropped news: every folder is to be looked
        // through again (what is done already is skipped, as a resumed run skips it).
        bool look_again = false;
    };
    // Waits up to `wait` for news, and returns the files that have settled by then.
    News Next(std::chrono::milliseconds wait);

private:
    void watch_tree(const std::string& folder, bool its_files_are_news);
    void read_events();

    engine::FileDescriptor m_fd;
    std::map<int, std::string> m_folders; // by watch descriptor
    std::map<std::string, std::chrono::steady_clock::time_point> m_pending; // path: its last news
    bool m_overflowed = false;
};

} // namespace korvantile::convert
