// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/Resources.h"

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace engine {
namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// The control group this process is in for a controller ("cpu", "memory"), as /proc/self/cgroup
// names it: its own line on a machine with cgroup v1 hierarchies ("4:memory:/path"), otherwise
// the unified one's ("0::/path"). With the folder of its hierarchy, and whether it is v1's.
struct Group {
    std::string root, path;
    bool v1 = false;
};
Group own_group(const std::string& controller)
{
    std::ifstream groups("/proc/self/cgroup");
    std::string unified;
    for (std::string line; std::getline(groups, line);) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        // The controllers between the colons, separated by commas.
        std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        if (controllers.empty())
            unified = line.substr(second + 1);
        for (std::size_t end; !controllers.empty(); controllers.remove_prefix(std::min(end + 1, controllers.size()))) {
            end = std::min(controllers.find(','), controllers.size());
            if (controllers.substr(0, end) == controller)
                return {std::string(kCgroupRoot) + "/" + controller, line.substr(second + 1), true};
        }
    }
    return {kCgroupRoot, unified, false};
}

// The smallest limit that the groups along the way from `group` up to `root` give, as `limit_in`
// reads each one's folder (0 for none).
template <typename Limit>
Limit smallest_along(const std::string& root, const std::string& group, Limit (*limit_in)(const std::string& folder))
{
    Limit smallest = 0;
    for (std::string at = group;; at = at.substr(0, at.find_last_of('/'))) {
        if (const Limit limit = limit_in(root + at); limit > 0)
            smallest = smallest == 0 ? limit : std::min(smallest, limit);
        if (at.empty() || at == "/")
            return smallest;
    }
}

// The number a file of the group holds: 0 for none (v2's "max", v1's -1), or no such file.
long long number_in(const std::string& path)
{
    std::ifstream file(path);
    long long number = 0;
    return file >> number && number > 0 ? number : 0;
}

unsigned cores_for(long long quota, long long period)
{
    return quota > 0 && period > 0 ? static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period)) : 0;
}

// cgroup v2's cpu.max: "max 100000", or a quota and a period in microseconds ("150000 100000"
// is 1.5 cores, so 2).
unsigned cores_in(const std::string& folder)
{
    std::ifstream file(folder + "/cpu.max");
    long long quota = 0, period = 0;
    return file >> quota >> period ? cores_for(quota, period) : 0;
}

// cgroup v1's: the quota and the period in files of their own.
unsigned cores_in_v1(const std::string& folder)
{
    return cores_for(number_in(folder + "/cpu.cfs_quota_us"), number_in(folder + "/cpu.cfs_period_us"));
}

// v2's memory.max, bytes or "max"; v1's memory.limit_in_bytes (a number past any machine's
// memory for none).
std::int64_t bytes_in(const std::string& folder) { return number_in(folder + "/memory.max"); }
std::int64_t bytes_in_v1(const std::string& folder) { return number_in(folder + "/memory.limit_in_bytes"); }

} // namespace

unsigned CgroupCoreLimit(const std::string& root, const std::string& group, bool v1)
{
    return smallest_along(root, group, v1 ? cores_in_v1 : cores_in);
}

std::int64_t CgroupMemoryLimit(const std::string& root, const std::string& group, bool v1)
{
    return smallest_along(root, group, v1 ? bytes_in_v1 : bytes_in);
}

unsigned UsableCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 1;
    // The group's limit is read once: it is the container's or the service's, set before the start.
    static const unsigned group_limit = [] {
        const Group group = own_group("cpu");
        return CgroupCoreLimit(group.root, group.path, group.v1);
    }();
    if (group_limit > 0)
        cores = std::min(cores, group_limit);
    return std::max(cores, 1u);
}

std::int64_t UsableMemory()
{
    std::int64_t memory = static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            memory = std::min(memory, static_cast<std::int64_t>(limit.rlim_cur));
    }
    const Group group = own_group("memory");
    if (const std::int64_t limit = CgroupMemoryLimit(group.root, group.path, group.v1); limit > 0)
        memory = std::min(memory, limit);
    return memory;
}

} // namespace engine
