#!/usr/bin/env bash
# The package stage's checks of the .deb (scripts/test-package.sh runs them
# after building the packages; alone, it checks what build-package/ holds):
#  - runs lintian on the .deb (no error; every warning one docs/packages.md lists);
#  - installs the .deb with apt into a clean minimal Debian root (made once
#    with debootstrap and kept in build-package/; each run works on a fresh
#    copy), runs orvane-read from the installed files, checks the udev rule,
#    the manual page and /usr/share/doc/orvanehid;
#  - builds the consumer example from /usr/share/doc/orvanehid outside the
#    tree with find_package(OrvaneHID) against the installed files, and runs it
#    in that root;
#  - purges the .deb with orvane-serve enabled: no link of its unit is left.
# Ends with "package-deb: N passed, M failed". Runs as root (chroot, debootstrap).
#   ORVANE_DEBIAN_MIRROR  the archive debootstrap uses (default: deb.debian.org)
set -uo pipefail
. "$(dirname "$0")/lib.sh"
orvane_package_stage deb
[ "$(id -u)" -eq 0 ] || give_up "needs root (debootstrap and chroot)"
deb=$(ls "$build"/deb/orvanehid_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || give_up "no .deb in $build/deb: run scripts/package.sh deb first"
dpkg-deb -c "$deb" > "$build/deb-contents.txt"

depends() { [ -n "$(dpkg-deb -f "$deb" Depends)" ]; }
check "the .deb declares Depends ($(dpkg-deb -f "$deb" Depends))" depends
# groupadd and useradd of the postinst are in passwd, which is not Essential.
depends_passwd() { dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -qx ' *passwd'; }
check "the .deb depends on passwd (the postinst's groupadd and useradd)" depends_passwd
# orvane-serve's sd_notify, found by dpkg-shlibdeps.
depends_libsystemd() { dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -q '^ *libsystemd0'; }
check "the .deb depends on libsystemd0 (orvane-serve's readiness and watchdog)" depends_libsystemd
# The tags docs/packages.md lists, each with its reason; anything else fails.
accepted_warnings="initial-upload-closes-no-bugs"
lintian_clean() {
  lintian --tag-display-limit 0 "$deb" > "$build/lintian.txt" 2>&1
  sed 's/^/  /' "$build/lintian.txt"
  ! grep -q '^E: ' "$build/lintian.txt" || return 1
  local tag bad=0
  for tag in $(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' "$build/lintian.txt"); do
    case " $accepted_warnings " in
      *" $tag "*) ;;
      *) echo "lintian warning not listed in docs/packages.md: $tag"; bad=1 ;;
    esac
  done
  [ "$bad" -eq 0 ]
}
check "lintian: no error, no warning beyond those docs/packages.md lists" lintian_clean
# The informational tags too: each is in docs/packages.md with its reason.
lintian_info_listed() {
  local tag bad=0
  for tag in $(lintian -I --tag-display-limit 0 "$deb" 2>/dev/null | sed -n 's/^I: [^ ]*: \([^ ]*\).*/\1/p' |
    sort -u); do
    grep -q "^| \`$tag" "$root/docs/packages.md" || { echo "lintian -I tag not in docs/packages.md: $tag"; bad=1; }
  done
  [ "$bad" -eq 0 ]
}
check "lintian -I: every informational tag is listed in docs/packages.md" lintian_info_listed

# --- the .deb in a clean Debian root
base="$build/debian-root"
if [ ! -f "$base.ready" ]; then
  echo "-- making a minimal Debian root ($suite, about 30 s and 40 MB of packages)"
  rm -rf "$base"
  debootstrap --variant=minbase "$suite" "$base" "$mirror" > "$build/debootstrap.log" 2>&1 ||
    give_up "debootstrap failed (log: $build/debootstrap.log)"
  touch "$base.ready"
fi
sysroot="$build/sysroot"
rm -rf "$sysroot" && cp -a "$base" "$sysroot"
# dpkg wants the system folders on PATH (ldconfig, start-stop-daemon).
in_root() { chroot "$sysroot" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
cp "$deb" "$sysroot/tmp/$(basename "$deb")"
# apt, as docs/linux.md tells users, so that Depends is honoured (from the
# root's own packages: the dependencies are in every Debian).
installed() {
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "/tmp/$(basename "$deb")" > "$build/apt-install.log" 2>&1 ||
    { tail -n 20 "$build/apt-install.log"; return 1; }
}
check "apt-get install ./$(basename "$deb") installs it in a clean root" installed
version_shown() { in_root /usr/bin/orvane-read --version | grep -qx "orvane-read $version"; }
check "orvane-read --version from the installed files" version_shown
simulated() {
  in_root timeout 60 /usr/bin/orvane-read --simulate --count 1 > "$build/simulate.out" 2>&1 &&
    grep -q 'P<UTOERIKSSON<<ANNA<MARIA' "$build/simulate.out"
}
check "orvane-read --simulate --count 1 from the installed files" simulated
rule=/usr/lib/udev/rules.d/70-orvane-reader.rules
vid=$(sed -n 's/^ORVANE_READER_VENDOR_ID:[A-Z]*=0[xX]//p' "$build/deb/CMakeCache.txt" | tr 'A-F' 'a-f')
udev_rule() {
  in_root dpkg -L orvanehid | grep -qx "$rule" &&
    grep -q "^SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"$vid\", ATTRS{idProduct}==\"0120\", TAG+=\"uaccess\"$" \
      "$sysroot$rule"
}
check "udev rule installed in $(dirname "$rule") (read by udev)" udev_rule
man_page() {
  local page section
  page=$(zcat "$sysroot/usr/share/man/man1/orvane-read.1.gz") || return 1
  for section in OUTPUT "JSON OUTPUT" "DOCUMENTS FILE" "EXIT STATUS" FILES; do
    grep -qx "\.SH \"\?$section\"\?" <<<"$page" || { echo "the manual page lacks $section"; return 1; }
  done
}
check "manual page installed, with the output, JSON and documents-file sections" man_page
doc=/usr/share/doc/orvanehid
docs() {
  local f
  for f in copyright changelog.Debian.gz README.md docs/linux.md docs/cpp.md sim/README.md examples/consumer/CMakeLists.txt \
    examples/consumer/read_one.cpp examples/consumer/platform/clock.h examples/prometheus/orvane-rules.yml; do
    [ -f "$sysroot$doc/$f" ] || { echo "$doc/$f is missing"; return 1; }
  done
  zcat "$sysroot$doc/changelog.Debian.gz" | head -n1 |
    grep -q "^orvanehid ($(dpkg-deb -f "$deb" Version)) "
}
check "$doc: copyright, changelog.Debian.gz, README and its pages, simulator guide, consumer example, Prometheus rules" docs
serve_installed() {
  in_root /usr/bin/orvane-serve --version | grep -qx "orvane-serve $version" &&
    grep -q '^User=orvane-serve$' "$sysroot/usr/lib/systemd/system/orvane-serve.service" &&
    grep -q '^Type=notify$' "$sysroot/usr/lib/systemd/system/orvane-serve.service" &&
    grep -q '^WatchdogSec=' "$sysroot/usr/lib/systemd/system/orvane-serve.service" &&
    ! ls "$sysroot"/etc/systemd/system/*.wants/orvane-serve.service 2>/dev/null &&
    in_root getent passwd orvane-serve | grep -q ':/nonexistent:/usr/sbin/nologin$' &&
    grep -q "GROUP=\"orvane-serve\", MODE=\"0660\"$" "$sysroot$rule" &&
    zcat "$sysroot/usr/share/man/man1/orvane-serve.1.gz" | grep -q '^orvane-serve'
}
check "orvane-serve, its manual page, its unit (not enabled), its system user and group rule" serve_installed
# The unit: a bad command line (exit 2) is not restarted for ever, and its
# exposure (systemd-analyze security) does not rise above what it was
# hardened to.
serve_unit_exposure=1.6
unit_hardened() {
  local unit="$sysroot/usr/lib/systemd/system/orvane-serve.service" rating
  grep -qx 'RestartPreventExitStatus=2' "$unit" || { echo "no RestartPreventExitStatus=2"; return 1; }
  rating=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$rating" ] || { echo "systemd-analyze gave no rating"; return 1; }
  echo "orvane-serve.service exposure: $rating (at most $serve_unit_exposure)"
  awk -v r="$rating" -v max="$serve_unit_exposure" 'BEGIN { exit !(r <= max) }'
}
check "orvane-serve's unit: no restart after a bad command line, exposure not above $serve_unit_exposure" unit_hardened

# --- a consumer project of someone else's, outside the tree
consumer=$(mktemp -d)
trap 'rm -rf "$consumer"' EXIT
cp -r "$sysroot$doc/examples/consumer/." "$consumer/src"
consume() {
  cmake -S "$consumer/src" -B "$consumer/build" -DCMAKE_PREFIX_PATH="$sysroot/usr" \
    -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON &&
    grep -q "^OrvaneHID_DIR:PATH=$sysroot/usr/lib/cmake/OrvaneHID$" "$consumer/build/CMakeCache.txt" &&
    cmake --build "$consumer/build" &&
    cp "$consumer/build/read_one" "$sysroot/tmp/read_one" &&
    in_root /tmp/read_one
}
consume_logged() { consume > "$build/consumer.log" 2>&1; }
check "the consumer example builds with find_package(OrvaneHID) and reads a document" consume_logged
grep -q 'read_one: document' "$build/consumer.log" || tail -n 20 "$build/consumer.log"

# Enabled as systemctl enable would (a link; the root runs no systemd), then
# purged: no link of the unit is left, dangling.
wants=/etc/systemd/system/multi-user.target.wants/orvane-serve.service
purged() {
  mkdir -p "$sysroot$(dirname "$wants")" &&
    ln -sf /usr/lib/systemd/system/orvane-serve.service "$sysroot$wants" &&
    in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y orvanehid > "$build/apt-purge.log" 2>&1 ||
    { tail -n 20 "$build/apt-purge.log"; return 1; }
  ! in_root dpkg -s orvanehid >/dev/null 2>&1 && [ ! -e "$sysroot/usr/bin/orvane-read" ] &&
    [ ! -L "$sysroot$wants" ] || { echo "left: $(ls -l "$sysroot$wants" 2>&1)"; return 1; }
}
check "apt-get purge with orvane-serve enabled leaves no link of its unit" purged
finish
