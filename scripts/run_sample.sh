#!/usr/bin/env bash
# Sets up what is missing, builds, and splits the bundled sample dataset in
# data/dataset/JPEGImages (40 small pictures of 12 scenes, among them a
# byte-identical copy and three near copies; scripts/make_sample.py writes
# it), grouped by the text before the first underscore: a plain split, then
# one that keeps duplicates together. Any further arguments are passed on to
# the program.
script_name=run_sample
source "$(dirname "$0")/fail_loudly.sh"
cd "$(dirname "$0")/.."
step="set-up"
bash scripts/setup.sh
step="configuring build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step="building build"
cmake --build build -j "$(nproc)" >/dev/null
step="splitting the sample"
build/splitmaker --split_str _ "$@"
echo
step="splitting the sample with --duplicates near"
exec build/splitmaker --split_str _ --duplicates near "$@"
