# SPDX-License-Identifier: GPL-3.0-or-later
# The cores the benchmarks run every tool's commands on: two by default, as the target machines
# have them (CPUS=0,1,2,3 for four, CPUS=all for the whole machine); sourced by the benchmarks.
# "${bench_pin[@]}" COMMAND runs a command on them.
bench_cpus=${CPUS:-0,1}
bench_pin=()
[ "$bench_cpus" = all ] || bench_pin=(taskset -c "$bench_cpus")
# How many cores that is, and which, for a table's heading.
bench_cores() {
  if [ "$bench_cpus" = all ]; then echo "all $(nproc) cores"; else echo "$(taskset -c "$bench_cpus" nproc) cores ($bench_cpus, of $(nproc))"; fi
}
