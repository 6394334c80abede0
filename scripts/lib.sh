# Helpers the stage scripts share; sourced, never run.

# The Wine loader the 64-bit cross build found (its CMake cache, BUILD_DIR),
# or the first 64-bit loader on the PATH; nothing when there is none.
orvane_wine64() {  # orvane_wine64 [BUILD_DIR]
  local found=""
  [ -n "${1:-}" ] && found=$(sed -n 's/^ORVANE_WINE:FILEPATH=//p' "$1/CMakeCache.txt" 2>/dev/null)
  case "$found" in *-NOTFOUND) found="" ;; esac
  [ -n "$found" ] || found=$(command -v wine64 2>/dev/null)
  [ -n "$found" ] && [ -x "$found" ] && echo "$found"
}
