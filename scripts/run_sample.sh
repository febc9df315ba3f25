#!/usr/bin/env bash
# Sets up what is missing, builds, and splits the bundled sample dataset in
# data/dataset/JPEGImages, grouped by the text before the first underscore.
# Any further arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
exec build/splitmaker --split_str _ "$@"
