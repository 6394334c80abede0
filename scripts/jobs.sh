# Sourced by the stage scripts: how many jobs a build or test run uses. The
# processors the scheduler gives us, no more than a cgroup CPU limit allows or
# the available memory holds (about 1 GiB a compiler), and at most ORVANE_JOBS.
jobs=$(nproc 2>/dev/null || echo 2)
if [ -r /sys/fs/cgroup/cpu.max ] && read -r jobs_quota jobs_period </sys/fs/cgroup/cpu.max &&
  [ "$jobs_quota" != max ]; then
  jobs_limit=$(((jobs_quota + jobs_period - 1) / jobs_period))
  [ "$jobs_limit" -lt "$jobs" ] && jobs=$jobs_limit
fi
jobs_limit=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo 2>/dev/null || true)
if [ -n "$jobs_limit" ] && [ "$jobs_limit" -lt "$jobs" ]; then jobs=$jobs_limit; fi
if [ -n "${ORVANE_JOBS:-}" ] && [ "$ORVANE_JOBS" -gt 0 ] 2>/dev/null && [ "$ORVANE_JOBS" -lt "$jobs" ]; then
  jobs=$ORVANE_JOBS
fi
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
unset jobs_quota jobs_period jobs_limit
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
