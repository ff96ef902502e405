#!/usr/bin/env bash
# Prints how many jobs a build or test run may start here: the processors this process may use
# (nproc), fewer when a cgroup CPU quota says so (nproc still counts the host's processors inside
# a container), and at most one per GiB of available memory (a sanitizer build's compilers take
# about that much each).
set -euo pipefail
jobs=$(nproc)
for max in /sys/fs/cgroup/cpu.max /sys/fs/cgroup/cpu/cpu.cfs_quota_us; do
  [ -r "$max" ] || continue
  if [ "$max" = /sys/fs/cgroup/cpu.max ]; then
    read -r quota period <"$max" || continue
  else
    quota=$(cat "$max")
    period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us 2>/dev/null || echo 100000)
  fi
  case $quota in '' | max | -1 | *[!0-9]*) continue ;; esac
  [ "${period:-0}" -gt 0 ] || continue
  cpus=$(((quota + period - 1) / period))
  [ "$cpus" -lt "$jobs" ] && jobs=$cpus
  break
done
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
by_memory=$((available_kib / 1048576))
[ "$by_memory" -ge 1 ] || by_memory=1
[ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
[ "$jobs" -ge 1 ] || jobs=1
echo "$jobs"
