// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/Cores.h"

#include <algorithm>
#include <fstream>
#include <sched.h>

namespace fw {
namespace {

// The control group this process is in, as /proc/self/cgroup names it for cgroup v2 ("0::/path").
std::string own_group()
{
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);)
        if (line.starts_with("0::"))
            return line.substr(3);
    return {};
}

} // namespace

unsigned CgroupCoreLimit(const std::string& root, const std::string& group)
{
    unsigned limit = 0;
    for (std::string at = group;; at = at.substr(0, at.find_last_of('/'))) {
        // "max 100000", or a quota and a period in microseconds: "150000 100000" is 1.5 cores.
        std::ifstream file(root + at + "/cpu.max");
        std::string quota;
        long long period = 0;
        if (file >> quota >> period && quota != "max" && period > 0) {
            try {
                const long long allowed = std::stoll(quota);
                const auto cores = static_cast<unsigned>(std::max(1LL, (allowed + period - 1) / period));
                limit = limit == 0 ? cores : std::min(limit, cores);
            } catch (const std::exception&) {
                // not a number: no limit of its own
            }
        }
        if (at.empty() || at == "/")
            return limit;
    }
}

unsigned UsableCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 1;
    // The group's limit is read once: it is the container's or the service's, set before the start.
    static const unsigned group_limit = CgroupCoreLimit("/sys/fs/cgroup", own_group());
    if (group_limit > 0)
        cores = std::min(cores, group_limit);
    return std::max(cores, 1u);
}

} // namespace fw
