#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and skips
# whatever is already there. CPython 2.7 is not in Debian 12: it comes from the
# previous release, through an extra apt source derived from this machine's own
# Debian 12 entries (same archives and keys, suite names replaced) and pinned
# low, so that only the packages Debian 12 lacks are taken from it.
#
#   bash scripts/setup.sh                        install what is missing
#   bash scripts/setup.sh --derive-only APT_DIR  print the source it would derive
#                                                from APT_DIR (such as /etc/apt);
#                                                installs nothing, needs no root
#
# What it changes on the machine, besides the packages: the files
# /etc/apt/sources.list.d/splitmaker-bullseye.sources and
# /etc/apt/preferences.d/splitmaker-bullseye. SPLITMAKER_APT_DIR names another
# directory in place of /etc/apt (the tests use it with stand-ins for apt).
script_name=setup
source "$(dirname "$0")/fail_loudly.sh"
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)

old_suite=bullseye
derived_name=splitmaker-$old_suite.sources
pin_name=splitmaker-$old_suite
old_suite_pkgs=(python2.7 libpython2.7-dev python2.7-dbg python2.7-doc libpython2.7-dbg python-setuptools)
need_pkgs=("${old_suite_pkgs[@]}" python3.11-dev python3.11-dbg cmake g++ clang-format libgtest-dev libxxhash-dev libexpat1-dev
           libjpeg62-turbo-dev libpng-dev libwebp-dev pkg-config python3-pil python3-numpy python3-distributed
           strace help2man man-db python3-setuptools python3-wheel python3.11-venv
           clang libclang-rt-14-dev zlib1g-dev chromium python3-torchvision)

# The files apt reads its sources from, in its order: sources.list, then the
# files of sources.list.d whose names apt accepts (letters, digits, "_", "-"
# and "." only, ending in .list or .sources; others, such as *.disabled or
# *.list.save, apt ignores), less the source this script derived earlier.
source_files() {
  local apt_dir=$1 path name
  if [ -f "$apt_dir/sources.list" ]; then
    printf '%s\n' "$apt_dir/sources.list"
  fi
  for path in "$apt_dir"/sources.list.d/*; do
    name=${path##*/}
    [[ $name =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]*\.(list|sources)$ ]] || continue
    [ "$name" != "$derived_name" ] || continue
    [ -f "$path" ] || continue
    printf '%s\n' "$path"
  done
}

derive_old_suite_source() {
  local apt_dir=$1 files
  mapfile -t files < <(source_files "$apt_dir")
  if [ ${#files[@]} -gt 0 ]; then
    awk -v old="$old_suite" -f "$here/derive_old_suite.awk" "${files[@]}" </dev/null
  fi
}

no_source_found() {
  echo "setup: no enabled Debian 12 (bookworm) source of type deb in $1/sources.list or $1/sources.list.d/ to derive the $old_suite source from" >&2
  exit 1
}

if [ "${1:-}" = --derive-only ]; then
  if [ $# -ne 2 ]; then
    echo "usage: bash scripts/setup.sh [--derive-only APT_DIR]" >&2
    exit 2
  fi
  step="deriving the $old_suite source from $2"
  derived=$(derive_old_suite_source "$2")
  [ -n "$derived" ] || no_source_found "$2"
  printf '%s\n' "$derived"
  exit 0
fi
if [ $# -ne 0 ]; then
  echo "usage: bash scripts/setup.sh [--derive-only APT_DIR]" >&2
  exit 2
fi

step="checking the installed packages"
missing=()
needs_old_suite=0
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  missing+=("$p")
  for q in "${old_suite_pkgs[@]}"; do
    if [ "$p" = "$q" ]; then needs_old_suite=1; fi
  done
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}" >&2

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
apt_dir=${SPLITMAKER_APT_DIR:-/etc/apt}
src_out=$apt_dir/sources.list.d/$derived_name
pin_out=$apt_dir/preferences.d/$pin_name

# Writes the file when it is missing or says something else (a source derived
# on an earlier run from sources that have changed since is replaced).
put_file() {
  local path=$1 content=$2
  if [ -f "$path" ] && [ "$(cat "$path")" = "$content" ]; then
    return 0
  fi
  printf '%s\n' "$content" | $sudo tee "$path" >/dev/null
  $sudo chmod 644 "$path"
  echo "setup: wrote $path" >&2
}

if [ "$needs_old_suite" = 1 ]; then
  step="deriving the $old_suite apt source"
  derived=$(derive_old_suite_source "$apt_dir")
  [ -n "$derived" ] || no_source_found "$apt_dir"
  step="writing the $old_suite apt source"
  put_file "$src_out" "$derived"
  put_file "$pin_out" "$(printf 'Package: *\nPin: release n=%s\nPin-Priority: 100\n\nPackage: *\nPin: release n=%s-security\nPin-Priority: 100' \
    "$old_suite" "$old_suite")"
fi

export DEBIAN_FRONTEND=noninteractive
step="apt-get update"
update_log=$(mktemp)
trap 'rm -f "$update_log"' EXIT
# Another apt at work holds dpkg's lock: wait for it, up to ten minutes.
wait_lock=(-o DPkg::Lock::Timeout=600)
run $sudo apt-get update -qq "${wait_lock[@]}" 2>&1 | tee "$update_log"
# apt-get update reports a source it cannot fetch as a warning only.
if [ "$needs_old_suite" = 1 ] && ! apt-cache policy | grep -q "n=$old_suite,"; then
  echo "setup: the $old_suite suite of $src_out is unreachable: apt-get update fetched nothing from it" >&2
  grep -E '^(W|E|Err):' "$update_log" | sed 's/^/setup:   /' >&2 || true
  exit 1
fi
step="apt-get install"
run $sudo apt-get install -y -qq --no-install-recommends "${wait_lock[@]}" "${missing[@]}"
