// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/Watch.h"

#include "engine/core/Translation.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace korvantile::convert {
namespace {

// How long a file must stay quiet after it was written before it is converted: a writer that
// closes and opens it again (a copy in pieces, a scanner writing page after page) is not caught
// between two pieces. The changing-file check stays the last word.
constexpr std::chrono::milliseconds kSettling{600};

constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF;

} // namespace

FolderWatch::FolderWatch(const std::vector<std::string>& folders) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd.get() < 0)
        throw std::runtime_error(engine::Format(engine::Tr("folders cannot be watched: {0}"), {std::strerror(errno)}));
    for (const std::string& folder : folders)
        watch_tree(folder, false);
}

void FolderWatch::watch_tree(const std::string& folder, bool its_files_are_news)
{
    const int wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0) {
        if (errno == ENOSPC)
            throw std::runtime_error(engine::Format(engine::Tr("“{0}” cannot be watched: the system's limit on watched folders is reached "
                                                       "(fs.inotify.max_user_watches)"),
                                                {folder}));
        return; // gone already, or not a folder that can be read
    }
    m_folders[wd] = folder;
    std::error_code error;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind))
            watch_tree(it->path().string(), its_files_are_news);
        else if (its_files_are_news && it->is_regular_file(kind))
            m_pending[it->path().string()] = std::chrono::steady_clock::now();
    }
}

void FolderWatch::read_events()
{
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
        if (got <= 0)
            return; // nothing more now (EAGAIN), or interrupted
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                m_overflowed = true;
                continue;
            }
            const auto folder = m_folders.find(event->wd);
            if (folder == m_folders.end())
                continue;
            if (event->mask & (IN_DELETE_SELF | IN_IGNORED)) {
                m_folders.erase(folder);
                continue;
            }
            if (event->len == 0)
                continue;
            const std::string path = (fs::path(folder->second) / event->name).string();
            if (event->mask & IN_ISDIR) {
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    watch_tree(path, true); // and what it holds already, which no event will tell
            } else if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                m_pending[path] = std::chrono::steady_clock::now();
            }
        }
    }
}

FolderWatch::News FolderWatch::Next(std::chrono::milliseconds wait)
{
    pollfd ready{m_fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0)
        read_events();
    News news;
    news.look_again = std::exchange(m_overflowed, false);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (news.look_again || now - it->second >= kSettling) {
            news.settled.push_back(it->first);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    return news;
}

} // namespace korvantile::convert
