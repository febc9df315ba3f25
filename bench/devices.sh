#!/usr/bin/env bash
# What each fast path buys: builds the module of this source tree (into its
# data/) and, beside it, one build with each switch off (the native listing
# and its read-ahead off together, which leaves os.listdir), then runs
# bench.py on all of them in the same interleaved rounds. With --base REV a
# build of that revision joins them, to compare the commit with an earlier
# one in the same run.
#
#   bash bench/devices.sh WORK_DIR [--base REV] [bench.py options...]
#
# for example, 1,000,000 images in 7 rounds on tmpfs and on ext4:
#   bash bench/devices.sh /var/tmp/devices --sizes 1000000 --repeat 7 --no-linear --options
#   bash bench/devices.sh /var/tmp/devices --sizes 1000000 --repeat 7 --no-linear --options \
#     --dir /var/tmp
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
shift
base=""
if [ "${1:-}" = "--base" ]; then
  base=$2
  shift 2
fi
mkdir -p "$work"
jobs=$(nproc)

build() {
  local dir=$1 source=$2
  shift 2
  cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPLITMAKER_TESTS=OFF "$@" \
    >/dev/null
  cmake --build "$dir" -j "$jobs" --target py2_module py3_module >/dev/null
}

build "$work/on" "$root"
packages=()
declare -A off=(
  [no-native-stems]="NATIVE_STEMS" [no-chunked-writes]="CHUNKED_WRITES"
  [no-identity-membership]="IDENTITY_MEMBERSHIP" [no-native-keys]="NATIVE_KEYS"
  [no-native-sort]="NATIVE_SORT" [no-native-sample]="NATIVE_SAMPLE"
  [no-native-listing]="NATIVE_LISTING READ_AHEAD")
for name in no-native-stems no-chunked-writes no-identity-membership no-native-keys \
  no-native-sort no-native-sample no-native-listing; do
  flags=()
  for switch in ${off[$name]}; do flags+=("-DSPLITMAKER_$switch=OFF"); done
  build "$work/$name" "$root" -DSPLITMAKER_INTO_SOURCE_DATA=OFF "${flags[@]}"
  packages+=("$work/$name/package")
done
if [ -n "$base" ]; then
  rm -rf "$work/base-source"
  mkdir -p "$work/base-source"
  git -C "$root" archive "$base" | tar -x -C "$work/base-source"
  build "$work/base" "$work/base-source" -DSPLITMAKER_INTO_SOURCE_DATA=OFF
  packages+=("$work/base/package")
fi
echo "commit $(git -C "$root" rev-parse --short HEAD)${base:+, base $base}"
IFS=,
exec /usr/bin/python2.7 "$root/bench/bench.py" --packages "${packages[*]}" "$@"
