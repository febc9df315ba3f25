// The candidates the search for near hashes meets, as the hashes grow: the
// module's choice of parts beside the naive split into D + 1 parts of
// radius 0. The hashes are those of distinct pictures as the DCT hash gives
// them (32 of 64 bits set, at random), with one in a hundred a near copy of
// an earlier one.
//
//   near_search_bench [DISTANCE [JOBS]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "near_duplicates.h"

using splitmaker::NearSearch;

int main(int argc, char** argv) {
  const int distance = argc > 1 ? std::atoi(argv[1]) : 10;
  const unsigned jobs =
      argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  std::mt19937_64 numbers(12345);
  std::vector<std::uint64_t> hashes;
  std::printf("%-9s %-7s %6s %12s %14s %10s %9s\n", "hashes", "plan", "parts", "probes/hash",
              "candidates/h", "joins", "seconds");
  for (std::size_t n : {10000u, 100000u, 1000000u}) {
    while (hashes.size() < n) {
      std::uint64_t h = 0;
      if (!hashes.empty() && numbers() % 100 == 0) {
        h = hashes[numbers() % hashes.size()];
        // A copy: a few bits move, the count of set bits stays.
        for (int swaps = static_cast<int>(numbers() % 4); swaps > 0; --swaps) {
          const int on = static_cast<int>(numbers() % 64), off = static_cast<int>(numbers() % 64);
          if ((h >> on & 1) && !(h >> off & 1))
            h ^= (std::uint64_t{1} << on) | (std::uint64_t{1} << off);
        }
      } else {
        for (int set = 0; set < 32;) {
          const int bit = static_cast<int>(numbers() % 64);
          if (!(h >> bit & 1)) {
            h |= std::uint64_t{1} << bit;
            ++set;
          }
        }
      }
      hashes.push_back(h);
    }
    for (bool naive : {false, true}) {
      const splitmaker::SearchPlan plan =
          naive ? splitmaker::naive_plan(n, distance) : splitmaker::plan_search(n, distance);
      // The naive split at a million hashes would meet 2e11 candidates:
      // its count is the plan's, not measured.
      if (naive && n > 100000) {
        std::printf("%-9zu %-7s %6d %12.0f %14.0f %10s %9s\n", n, "naive", plan.parts,
                    plan.probes_per_hash, plan.candidates_per_hash, "-", "(not run)");
        continue;
      }
      std::atomic<bool> stop{false};
      NearSearch search;
      const auto started = std::chrono::steady_clock::now();
      splitmaker::near_clusters(hashes, distance, jobs, stop, &search, naive ? plan.parts : 0);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf("%-9zu %-7s %6d %12.0f %14.1f %10zu %9.3f\n", n, naive ? "naive" : "chosen",
                  search.parts, static_cast<double>(search.probes) / n,
                  static_cast<double>(search.candidates) / n,
                  static_cast<std::size_t>(search.joined), seconds);
    }
  }
  return 0;
}
