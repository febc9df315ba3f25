// Multi-index hashing of 64-bit hashes (see near_duplicates.h).
#include "near_duplicates.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

namespace splitmaker {

namespace {

// Below this many hashes every pair is compared: a table costs more.
constexpr std::size_t kCompareAll = 2048;
constexpr int kMaxParts = 8;
constexpr int kMaxPartBits = 24;

// The values within `radius` bits of a value of `bits` bits.
double ball(int bits, int radius) {
  double total = 0, term = 1;
  for (int i = 0; i <= radius && i <= bits; ++i) {
    total += term;
    term = term * (bits - i) / (i + 1);
  }
  return total;
}

struct Part {
  int first, stride, bits, radius;
};

// m parts dealt bit by bit, and their radii: the sum of (radius + 1) is
// D + 1, spread evenly; a part of radius -1 is never searched.
std::vector<Part> parts_for(int m, int max_distance) {
  std::vector<Part> parts;
  for (int p = 0; p < m; ++p) {
    Part part;
    part.first = p;
    part.stride = m;
    part.bits = (64 - p + m - 1) / m;
    part.radius = (max_distance + 1) / m - 1 + (p < (max_distance + 1) % m ? 1 : 0);
    parts.push_back(part);
  }
  return parts;
}

SearchPlan plan_of(std::size_t n, int m, int max_distance) {
  SearchPlan plan{m, 0, 0, 0};
  for (const Part& part : parts_for(m, max_distance)) {
    if (part.radius < 0) continue;
    const double listed = ball(part.bits, part.radius);
    plan.probes_per_hash += listed;
    plan.candidates_per_hash += listed * static_cast<double>(n) / std::ldexp(1.0, part.bits);
    // A candidate is a step of a sweep; a value listed, a fetch from the
    // table's starts, from the cache while they fit it (2^18 of them, a
    // megabyte), from memory past that.
    plan.cost += plan.candidates_per_hash + listed * (part.bits <= 18 ? 2 : 40);
  }
  return plan;
}

inline std::uint32_t part_value(std::uint64_t hash, const Part& part) {
  std::uint32_t value = 0;
  for (int i = 0; i < part.bits; ++i)
    value |= static_cast<std::uint32_t>(hash >> (part.first + i * part.stride) & 1) << i;
  return value;
}

// Calls take(v) for every value v within `radius` bits of `value`.
template <class Take>
void for_each_within(std::uint32_t value, int bits, int radius, int from, Take& take) {
  take(value);
  if (radius == 0) return;
  for (int i = from; i < bits; ++i)
    for_each_within(value ^ (std::uint32_t{1} << i), bits, radius - 1, i + 1, take);
}

// One part's table: the hashes, ordered by their value of the part, each
// with its place, and where each value's run begins. A run is read in one
// sweep, with no fetch from elsewhere for its candidates.
struct Table {
  Part part;
  std::vector<std::uint32_t> starts;  // 2^bits + 1
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint32_t> places;
};

void build(const std::vector<std::uint64_t>& hashes, Table* table) {
  const std::size_t n = hashes.size();
  std::vector<std::uint32_t> values(n);
  table->starts.assign((std::size_t{1} << table->part.bits) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = part_value(hashes[i], table->part);
    ++table->starts[values[i] + 1];
  }
  for (std::size_t v = 1; v < table->starts.size(); ++v) table->starts[v] += table->starts[v - 1];
  table->hashes.resize(n);
  table->places.resize(n);
  std::vector<std::uint32_t> next(table->starts.begin(), table->starts.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t at = next[values[i]]++;
    table->hashes[at] = hashes[i];
    table->places[at] = static_cast<std::uint32_t>(i);
  }
}

// Runs work(first, end) over [0, count) in chunks of kChunk on up to
// `jobs` threads.
constexpr std::size_t kChunk = 256;
template <class Work>
void in_threads(std::size_t count, unsigned jobs, Work work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> out_of_memory{false};
  auto worker = [&]() {
    try {
      for (;;) {
        const std::size_t first = next.fetch_add(kChunk);
        if (first >= count || out_of_memory.load()) return;
        work(first, std::min(count, first + kChunk));
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min<std::size_t>(jobs, (count + kChunk - 1) / kChunk);
  try {
    for (std::size_t j = 1; j < wanted; ++j) threads.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer threads: the ones there are do the work.
  }
  worker();
  for (std::thread& t : threads) t.join();
  if (out_of_memory) throw std::bad_alloc();
}

}  // namespace

SearchPlan plan_search(std::size_t n, int max_distance) {
  SearchPlan best{0, 0, 0, 0};
  for (int m = 2; m <= kMaxParts; ++m) {
    if ((64 + m - 1) / m > kMaxPartBits) continue;
    const SearchPlan plan = plan_of(n, m, max_distance);
    if (best.parts == 0 || plan.cost < best.cost) best = plan;
  }
  return best;
}

SearchPlan naive_plan(std::size_t n, int max_distance) {
  return plan_of(n, max_distance + 1, max_distance);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> near_pairs_by_all(
    const std::vector<std::uint64_t>& hashes, int max_distance) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t i = 0; i < hashes.size(); ++i)
    for (std::uint32_t j = i + 1; j < hashes.size(); ++j)
      if (__builtin_popcountll(hashes[i] ^ hashes[j]) <= max_distance) pairs.emplace_back(i, j);
  return pairs;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> near_pairs(
    const std::vector<std::uint64_t>& hashes, int max_distance, unsigned jobs,
    const std::atomic<bool>& stop, NearSearch* search, int parts) {
  *search = NearSearch();
  const std::size_t n = hashes.size();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  if (max_distance < 0 || n < 2) return pairs;
  if (!parts && (n <= kCompareAll || max_distance >= 32)) {
    pairs = near_pairs_by_all(hashes, max_distance);
    search->candidates = static_cast<std::uint64_t>(n) * (n - 1) / 2;
    search->pairs = pairs.size();
    return pairs;
  }
  const SearchPlan plan = parts ? plan_of(n, parts, max_distance) : plan_search(n, max_distance);
  search->parts = plan.parts;
  std::vector<Table> tables;
  for (const Part& part : parts_for(plan.parts, max_distance)) {
    if (part.radius < 0) continue;
    tables.emplace_back();
    tables.back().part = part;
  }
  in_threads(tables.size(), jobs, [&](std::size_t first, std::size_t end) {
    for (std::size_t t = first; t < end; ++t) build(hashes, &tables[t]);
  });

  // Each query finds the pairs with the hashes after it, each in the first
  // part in which the two agree within its radius. The queries of a part
  // go in the order of its table: the values listed for neighbouring
  // queries lie next to each other, and so their runs, read from the cache
  // more often than from memory.
  std::atomic<std::uint64_t> probes{0}, candidates{0};
  for (std::size_t t = 0; t < tables.size() && !stop; ++t) {
    const Table& table = tables[t];
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> of_part(n / kChunk + 1);
    in_threads(n, jobs, [&](std::size_t first, std::size_t end) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>>& out = of_part[first / kChunk];
      std::uint64_t listed = 0, met = 0;
      for (std::size_t at_query = first; at_query < end; ++at_query) {
        if (stop.load(std::memory_order_relaxed)) break;
        const std::uint64_t query = table.hashes[at_query];
        const std::uint32_t q = table.places[at_query];
        auto take = [&](std::uint32_t value) {
          ++listed;
          const std::uint32_t end_at = table.starts[value + 1];
          met += end_at - table.starts[value];
          for (std::uint32_t at = table.starts[value]; at < end_at; ++at) {
            if (__builtin_popcountll(query ^ table.hashes[at]) > max_distance) continue;
            const std::uint32_t c = table.places[at];
            if (c <= q) continue;
            bool earlier = false;
            for (std::size_t s = 0; s < t && !earlier; ++s)
              earlier = __builtin_popcount(part_value(query, tables[s].part) ^
                                           part_value(table.hashes[at], tables[s].part)) <=
                        tables[s].part.radius;
            if (!earlier) out.emplace_back(q, c);
          }
        };
        for_each_within(part_value(query, table.part), table.part.bits, table.part.radius, 0, take);
      }
      probes += listed;
      candidates += met;
    });
    for (auto& some : of_part) pairs.insert(pairs.end(), some.begin(), some.end());
  }
  std::sort(pairs.begin(), pairs.end());
  search->probes = probes;
  search->candidates = candidates;
  search->pairs = pairs.size();
  return pairs;
}

}  // namespace splitmaker
