# Helpers the stage scripts share; sourced, never run.

# How many build and test jobs this machine takes: the processors the
# scheduler gives us, no more than a cgroup CPU limit allows, and no more than
# the available memory holds at about 1 GiB per compiler. ORVANE_JOBS
# overrides (e.g. ORVANE_JOBS=4 on a machine shared with others).
orvane_jobs() {
  if [ -n "${ORVANE_JOBS:-}" ]; then
    echo "$ORVANE_JOBS"
    return
  fi
  local n limit quota period
  n=$(nproc 2>/dev/null || echo 1)
  if read -r quota period </sys/fs/cgroup/cpu.max 2>/dev/null && [ "$quota" != max ]; then
    limit=$(((quota + period - 1) / period))
    [ "$limit" -lt "$n" ] && n=$limit
  fi
  limit=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo 2>/dev/null)
  [ -n "$limit" ] && [ "$limit" -lt "$n" ] && n=$limit
  [ "$n" -ge 1 ] 2>/dev/null || n=1
  echo "$n"
}

# The Wine loader the 64-bit cross build found (its CMake cache, BUILD_DIR),
# or the first 64-bit loader on the PATH; nothing when there is none.
orvane_wine64() {  # orvane_wine64 [BUILD_DIR]
  local found=""
  [ -n "${1:-}" ] && found=$(sed -n 's/^ORVANE_WINE:FILEPATH=//p' "$1/CMakeCache.txt" 2>/dev/null)
  case "$found" in *-NOTFOUND) found="" ;; esac
  [ -n "$found" ] || found=$(command -v wine64 2>/dev/null)
  [ -n "$found" ] && [ -x "$found" ] && echo "$found"
}
