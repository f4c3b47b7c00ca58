// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How many cores the program may use, which is what every place that splits work among threads
// sizes it by: not the machine's, but those its affinity mask allows (taskset, a batch system, a
// container's cpuset), and fewer where its control group's CPU limit (cgroup v2 "cpu.max", on it
// or on a group above it) gives it less time than that.

#include <string>

namespace fw {

// At least 1.
unsigned UsableCores();

// The CPU time that the control group at `group` (a folder of the cgroup v2 file system) and the
// groups above it up to `root` allow, in cores, rounded up; 0 for no limit.
unsigned CgroupCoreLimit(const std::string& root, const std::string& group);

} // namespace fw
