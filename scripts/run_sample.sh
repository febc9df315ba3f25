#!/usr/bin/env bash
# Sets up what is missing, builds, and splits the bundled sample dataset in
# data/dataset/JPEGImages, grouped by the text before the first underscore.
# Any further arguments are passed on to the program.
script_name=run_sample
source "$(dirname "$0")/fail_loudly.sh"
cd "$(dirname "$0")/.."
step="set-up"
bash scripts/setup.sh
step="configuring build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step="building build"
cmake --build build -j "$(nproc)" >/dev/null
exec build/splitmaker --split_str _ "$@"
