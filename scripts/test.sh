#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the suite under both
# interpreters and their debug builds with the reference-leak check, the
# installers' check and the format check; the same again with
# AddressSanitizer and UndefinedBehaviorSanitizer; the CPython 3.11 suite in a
# build without the image libraries and in one without the fast paths; then
# the suite and the installers' check under every further CPython 3 (3.10
# and later) that pyenv holds on this machine, each in a build for that
# interpreter alone;
# last, the fuzzers of the parsers of outside bytes, for two minutes.
script_name=test
source "$(dirname "$0")/fail_loudly.sh"
cd "$(dirname "$0")/.."
step="set-up"
bash scripts/setup.sh
jobs=$(nproc)

# build_and_test DIR [CMAKE OPTION...]: configures, builds and runs every
# test of DIR; with TESTS set, only the tests that regular expression names.
build_and_test() {
  local dir=$1
  shift
  echo "== $dir"
  step="configuring $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPLITMAKER_WERROR=ON "$@" >/dev/null
  step="building $dir"
  cmake --build "$dir" -j "$jobs"
  step="testing $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${TESTS:+-R "$TESTS"}
}

build_and_test build
build_and_test build-asan -DSPLITMAKER_SANITIZE=ON

# A build without the image libraries has everything else: exact duplicates
# are found, near ones refused clearly.
TESTS='^py[23]_test_(near_duplicates|duplicates|duplicate_split)$|^exact_duplicates_test$' \
  build_and_test build-noimages -DSPLITMAKER_IMAGES=OFF -DSPLITMAKER_INTO_SOURCE_DATA=OFF

# A build with every fast path off: each switch compiles, and the general
# path gives what the fast ones give, under CPython 3.11.
TESTS='^py3_' build_and_test build-plain -DSPLITMAKER_DEVICES=OFF -DSPLITMAKER_INTO_SOURCE_DATA=OFF

pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
for python in "$pyenv_root"/versions/3.*/bin/python3.*; do
  case "$python" in *-config | *[!0-9.]) continue ;; esac
  [ -x "$python" ] || continue
  step="looking at $python"
  minor=$("$python" -c 'import sys; print(sys.version_info[1])')
  [ "$minor" -ge 10 ] || continue
  # Only builds that carry their headers can build the module.
  "$python" -c 'import os, sysconfig, sys
sys.exit(not os.path.exists(os.path.join(sysconfig.get_config_var("INCLUDEPY"), "Python.h")))' ||
    continue
  version=$("$python" -c 'import platform; print(platform.python_version())')
  build_and_test "build-py$version" -DSPLITMAKER_PYTHON="$python" -DSPLITMAKER_INTO_SOURCE_DATA=OFF
done

# The fuzzers of every parser of outside bytes, two minutes in all.
echo "== fuzzers"
step="fuzzing"
bash scripts/fuzz.sh 120
