// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The machine as the program may use it. The cores every place that splits work among threads
// sizes it by: not the machine's, but those its affinity mask allows (taskset, a batch system, a
// container's cpuset), and fewer where its control group's CPU limit (cgroup v2 "cpu.max", on it
// or on a group above it) gives it less time than that. And the memory the picture limits are
// reckoned from: the machine's, its limits on the address space and the data, and its control
// group's memory limit ("memory.max"; cgroup v1's too), the smallest of them.

#include <cstdint>
#include <string>

namespace engine {

// At least 1.
unsigned UsableCores();

// The CPU time that the control group `group` of the hierarchy at `root` (cgroup v2's, or v1's
// cpu controller's) and the groups above it allow, in cores, rounded up; 0 for no limit.
unsigned CgroupCoreLimit(const std::string& root, const std::string& group, bool v1 = false);

// In bytes.
std::int64_t UsableMemory();

// The memory that the control group `group` of the hierarchy at `root` (v2's, or v1's memory
// controller's) and the groups above it allow, in bytes; 0 for no limit.
std::int64_t CgroupMemoryLimit(const std::string& root, const std::string& group, bool v1 = false);

} // namespace engine
