#!/usr/bin/env bash
# Builds the fuzzers of every parser of outside bytes and runs them all at
# once for SECONDS (120 by default), the machine's cores dealt among them.
# Each starts from its seed corpus in fuzz/corpus, copied to a temporary
# directory that goes at the end; a crash's input is kept in DIR (a new
# temporary directory by default), and fails the run. WORKERS sets the
# processes of each fuzzer in place of its share of the cores.
#
#   bash scripts/fuzz.sh [SECONDS [DIR [WORKERS]]]
script_name=fuzz
source "$(dirname "$0")/fail_loudly.sh"
cd "$(dirname "$0")/.."
seconds=${1:-120}
artifacts=${2:-}
keep_artifacts=${2:+yes}
[ -n "$artifacts" ] || artifacts=$(mktemp -d "${TMPDIR:-/tmp}/splitmaker-fuzz-XXXXXX")
targets=(jpeg_hash png_hash webp_hash hash_cache commit_record kept_lists annotation)

step="configuring build-fuzz"
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step="building build-fuzz"
cmake --build build-fuzz -j "$(nproc)"

workers=${3:-$(($(nproc) / ${#targets[@]}))}
[ "$workers" -ge 1 ] || workers=1
work=$(mktemp -d "${TMPDIR:-/tmp}/splitmaker-fuzz-corpus-XXXXXX")
trap 'rm -rf "$work"' EXIT
step="fuzzing"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target" "$artifacts/$target"
  cp fuzz/corpus/"$target"/* "$work/$target/"
  build-fuzz/"${target}_fuzz" -fork="$workers" -max_total_time="$seconds" \
    -artifact_prefix="$artifacts/$target/" -print_final_stats=1 \
    "$work/$target" >"$artifacts/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    status=passed
  else
    status=failed
    failed=1
  fi
  # The closing numbers: executions, coverage and features, and the corpus.
  summary=$(grep -E '^#[0-9]+' "$artifacts/${targets[$i]}.log" | tail -1)
  echo "fuzz ${targets[$i]}: $status after $seconds s with $workers workers: $summary"
  [ "$status" = passed ] || tail -40 "$artifacts/${targets[$i]}.log"
done
[ "$failed" = 0 ] || { echo "fuzz: the crashing inputs are in $artifacts" >&2; exit 1; }
[ -n "$keep_artifacts" ] || rm -rf "$artifacts"
