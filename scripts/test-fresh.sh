#!/usr/bin/env bash
# Runs COMMAND in a fresh Debian 12 root, as on a new machine: nothing that is
# installed here can hide a missing install step.
#   scripts/test-fresh.sh COMMAND...     e.g. scripts/test-fresh.sh scripts/test-all.sh
# A debootstrap minbase root is made once and kept in the cache folder; each run
# works on a fresh copy of it, removed afterwards. Into the copy go a clone of
# this checkout's committed HEAD (/work/repo, so uncommitted changes are not in
# it), ../shared beside it when the checkout has one, the host's apt sources
# and name resolution. /proc, /sys, /dev, /dev/pts (and /dev/shm) are bound in
# a mount namespace of the run's own, so that they vanish with it whatever
# happens, and are unbound before the copy is removed. COMMAND runs from the
# clone as root with HOME, PATH, LANG=C.UTF-8, CI and every ORVANE_* variable,
# and SIGINT and SIGQUIT at their defaults; its status is this script's. Runs
# as root (debootstrap, chroot, mount).
#   ORVANE_FRESH_CACHE    the cache folder (default /var/cache/orvanehid)
#   ORVANE_DEBIAN_MIRROR  the archive debootstrap uses (default deb.debian.org)
# Downloaded packages are kept in the cache folder between runs (apt-archives/)
# and handed to each run's apt, which saves downloading them again; the
# packages are still installed from nothing.
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
say() { echo "test-fresh: $*" >&2; }
# The processes whose root is ROOT, and stopping them: a daemon that COMMAND
# leaves behind (a wineserver, a guest) would hold the root's mounts.
processes_in() {  # processes_in ROOT
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}
stop_processes_in() {  # stop_processes_in ROOT
  local pids n
  pids=$(processes_in "$1")
  [ -n "$pids" ] || return 0
  say "stopping what is left in the root: $(echo $pids)"
  kill $pids 2>/dev/null || true
  for n in 1 2 3 4 5 6 7 8 9 10; do
    [ -z "$(processes_in "$1")" ] && return 0
    sleep 0.5
  done
  pids=$(processes_in "$1")
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}
# Runs COMMAND... in the background and waits for it, so that a signal to this
# shell is handled at once: it is passed on to COMMAND as SIGTERM, and this
# shell exits once COMMAND has.
child=""
run_child() {  # run_child COMMAND...
  local status=0
  # A command a script starts in the background has SIGINT and SIGQUIT
  # ignored; COMMAND gets them at their defaults, as from a terminal (the
  # suites check that a tool keeps an ignored signal ignored, so an ignored
  # one here would change what they see).
  env --default-signal=INT,QUIT "$@" &
  child=$!
  trap 'stop_child 130' INT
  trap 'stop_child 143' TERM
  trap 'stop_child 129' HUP
  wait "$child" || status=$?
  child=""
  return "$status"
}
stop_child() {  # stop_child STATUS
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  exit "$1"
}

# --- inside the run's own mount namespace (the script calls itself there)
if [ "${1:-}" = --in-namespace ]; then
  root=$2; shift 2
  mounted=()
  unbind() {
    local i
    stop_processes_in "$root"
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" ||
        say "could not unmount ${mounted[i]}"
    done
    mounted=()
  }
  trap unbind EXIT
  bind() {  # bind HOST_PATH: the same path in the root
    mkdir -p "$root$1"
    mount --bind "$1" "$root$1"
    mounted+=("$root$1")
  }
  bind /proc
  bind /sys
  bind /dev
  bind /dev/pts
  # Wine's shared memory; a separate mount on most systems, else part of /dev.
  if mountpoint -q /dev/shm; then bind /dev/shm; fi
  env_vars=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8 TERM="${TERM:-dumb}")
  [ -n "${CI+set}" ] && env_vars+=("CI=$CI")
  while IFS='=' read -r name _; do
    env_vars+=("$name=${!name}")
  done < <(env | grep -E '^ORVANE_[A-Za-z0-9_]*=' | grep -v '^ORVANE_FRESH_' || true)
  status=0
  run_child chroot "$root" /usr/bin/env -i "${env_vars[@]}" \
    /bin/sh -c 'cd /work/repo && exec "$@"' sh "$@" || status=$?
  exit "$status"
fi

# The run, in one function: bash reads a script as it goes, and a run lasts long
# enough for the file to change under it (a checkout being worked on).
main() {
  [ $# -gt 0 ] || { echo "usage: $0 COMMAND..." >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || { say "runs as root (debootstrap, chroot, mount)"; exit 2; }
  checkout=$(cd "$(dirname "$0")/.." && pwd)
  self=$checkout/scripts/test-fresh.sh
  "$checkout/scripts/install-deps.sh" fresh
  cache=${ORVANE_FRESH_CACHE:-/var/cache/orvanehid}
  mirror=${ORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  suite=bookworm
  base=$cache/debian-$suite-minbase
  mkdir -p "$cache/apt-archives"

  # Whatever is still mounted under DIR, seen from here: nothing, since the
  # binds live in the run's namespace, but a copy is removed only if so.
  mounts_under() { findmnt -rn -o TARGET | awk -v p="$1/" 'index($0 "/", p) == 1'; }
  remove_folder() {  # remove_folder DIR
    local n left
    left=$(mounts_under "$1")
    if [ -n "$left" ]; then
      for n in $left; do umount -l "$n" 2>/dev/null || true; done
      left=$(mounts_under "$1")
    fi
    if [ -n "$left" ]; then
      say "still mounted, so $1 is left in place: $(echo $left)"
      return 1
    fi
    rm -rf --one-file-system "$1"
  }
  # The cached root is sound when its making finished and its own tools run.
  base_sound() {
    [ -f "$base/.orvane-ready" ] &&
      chroot "$base" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        sh -c 'dpkg --audit >/dev/null && apt-get --version >/dev/null' 2>/dev/null
  }
  # Made beside the cache and moved into place, under a lock, so that a broken
  # or half-made root is never used and two runs never make it at once.
  make_base() {
    local new=$cache/debian-$suite-minbase.new
    say "making a minimal Debian $suite root in $base (about 30 s)"
    [ ! -e "$new" ] || remove_folder "$new" || return 1
    # In a namespace of its own, so that the /proc it mounts in the root cannot
    # outlive it.
    if ! unshare --mount --propagation private debootstrap --variant=minbase "$suite" "$new" \
      "$mirror" >"$cache/debootstrap.log" 2>&1; then
      tail -n 20 "$cache/debootstrap.log" >&2
      say "debootstrap failed (log: $cache/debootstrap.log)"
      return 1
    fi
    # No daemons started from package scripts: nothing would stop them again.
    printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
    chmod 755 "$new/usr/sbin/policy-rc.d"
    rm -f "$new/var/cache/apt/archives/"*.deb
    touch "$new/.orvane-ready"
    [ ! -e "$base" ] || remove_folder "$base" || return 1
    mv "$new" "$base"
  }
  exec 9>"$cache/lock"
  flock 9
  base_sound || make_base || exit 1
  flock -u 9
  exec 9>&-

  # Each run holds a lock on its folder while it lasts; a folder nobody holds is
  # what a killed run left behind.
  for stale in "$cache"/run.*; do
    [ -d "$stale" ] || continue
    if flock -n "$stale/.lock" true 2>/dev/null; then
      stop_processes_in "$stale/root"
      say "removing $stale, left by an earlier run"
      remove_folder "$stale" || true
    fi
  done

  run=$(mktemp -d "$cache/run.XXXXXX")
  root=$run/root
  exec 8>"$run/.lock"
  flock 8
  cleanup() {
    local n
    trap - EXIT INT TERM HUP
    stop_processes_in "$root"
    # Keep the packages this run fetched for the next one.
    if compgen -G "$root/var/cache/apt/archives/*.deb" >/dev/null; then
      ln -f "$root/var/cache/apt/archives/"*.deb "$cache/apt-archives/" 2>/dev/null || true
      for n in "$cache/apt-archives/"*.deb; do
        [ -e "$root/var/cache/apt/archives/${n##*/}" ] || rm -f "$n"
      done
    fi
    remove_folder "$run" || true
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  say "copying the root to $root"
  cp -a "$base" "$root"
  rm -f "$root/.orvane-ready"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  cp /etc/hosts "$root/etc/hosts" 2>/dev/null || true
  # The host's apt sources in place of debootstrap's one line (when it has any).
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
  done
  if [ ${#sources[@]} -gt 0 ]; then
    rm -f "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d/"*
    for f in "${sources[@]}"; do cp "$f" "$root$f"; done
  fi
  ln "$cache/apt-archives/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
  mkdir -p "$root/work"
  say "cloning $(git -C "$checkout" log -1 --format=%h) into /work/repo"
  git clone -q --no-hardlinks "$checkout" "$root/work/repo"
  if [ -d "$checkout/../shared" ]; then
    cp -rL "$checkout/../shared" "$root/work/shared"
  fi

  say "running $* (as root in the fresh root)"
  status=0
  run_child unshare --mount --propagation private -- "$self" --in-namespace "$root" "$@" 8>&- ||
    status=$?
  # Nothing more of ours after COMMAND's last line (its summary) unless it matters.
  exit "$status"
}
main "$@"
