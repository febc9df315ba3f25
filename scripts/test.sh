#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the suite under the
# interpreter and its debug build with the reference-leak check and the
# format check, then the same again with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

for variant in build build-asan; do
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPLITMAKER_WERROR=ON)
  [ "$variant" = build-asan ] && options+=(-DSPLITMAKER_SANITIZE=ON)
  echo "== $variant"
  cmake -S . -B "$variant" "${options[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  ctest --test-dir "$variant" --output-on-failure -j "$jobs"
done
