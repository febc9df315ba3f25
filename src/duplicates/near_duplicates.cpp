// Multi-index hashing of 64-bit hashes (see near_duplicates.h).
#include "near_duplicates.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "thread_pool.h"
#include "union_find.h"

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

SearchPlan plan_of(std::size_t n, int m, int max_distance, int queries = 1) {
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
  // Each of a picture's queries lists the same balls.
  plan.probes_per_hash *= queries;
  plan.candidates_per_hash *= queries;
  plan.cost *= queries;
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

// Runs work(first, end) over [0, count) in chunks of kChunk on the pool.
constexpr std::size_t kChunk = 256;
template <class Work>
void in_chunks(std::size_t count, unsigned jobs, Work work) {
  if (!in_threads(count, jobs, kChunk, nullptr,
                  [&](std::size_t first, std::size_t end, unsigned) { work(first, end); }))
    throw std::bad_alloc();
}

// The tables of `hashes` for a plan of `parts` parts: one for each part
// of radius 0 or more, built on up to `jobs` threads.
std::vector<Table> tables_of(const std::vector<std::uint64_t>& hashes, int parts, int max_distance,
                             unsigned jobs) {
  std::vector<Table> tables;
  for (const Part& part : parts_for(parts, max_distance)) {
    if (part.radius < 0) continue;
    tables.emplace_back();
    tables.back().part = part;
  }
  in_chunks(tables.size(), jobs, [&](std::size_t first, std::size_t end) {
    for (std::size_t t = first; t < end; ++t) build(hashes, &tables[t]);
  });
  return tables;
}

}  // namespace

SearchPlan plan_search(std::size_t n, int max_distance, int queries) {
  SearchPlan best{0, 0, 0, 0};
  for (int m = 2; m <= kMaxParts; ++m) {
    if ((64 + m - 1) / m > kMaxPartBits) continue;
    const SearchPlan plan = plan_of(n, m, max_distance, queries);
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

namespace {

// Bits that threads set at once.
class SharedBits {
 public:
  explicit SharedBits(std::size_t n) : words_((n + 63) / 64) {}
  bool test(std::size_t i) const {
    return words_[i / 64].load(std::memory_order_acquire) >> (i % 64) & 1;
  }
  void set(std::size_t i) {
    words_[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_acq_rel);
  }

 private:
  std::vector<std::atomic<std::uint64_t>> words_;
};

// What the passes of a search count, on all threads.
struct SearchCounts {
  std::atomic<std::uint64_t> probes{0}, candidates{0}, joined{0};
};

// Every pair compared: for few hashes, or a distance that takes them all.
void join_all_pairs(const std::vector<std::uint64_t>& unique, int max_distance, unsigned jobs,
                    const std::atomic<bool>& stop, UnionFind* joins, SearchCounts* counts) {
  const std::size_t n = unique.size();
  in_chunks(n, jobs, [&](std::size_t first, std::size_t end) {
    std::uint64_t met = 0, merged = 0;
    for (std::size_t i = first; i < end && !stop.load(std::memory_order_relaxed); ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        ++met;
        if (__builtin_popcountll(unique[i] ^ unique[j]) > max_distance) continue;
        merged += joins->join(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
      }
    counts->candidates += met;
    counts->joined += merged;
  });
}

// One part's queries, in the order of its table: the values listed for
// neighbouring queries lie next to each other, and so their runs, read
// from the cache more often than from memory. A run of one value whose
// hashes are all found in one set is marked whole: a later query of that
// set passes it at the cost of one look, and a query of another set needs
// one hash of it within the distance to join them all. So the copies of
// one picture, however many, each meet their cluster about once.
void query_table(const Table& table, int max_distance, unsigned jobs, const std::atomic<bool>& stop,
                 UnionFind* joins, SearchCounts* counts) {
  SharedBits whole(table.starts.size());
  in_chunks(table.hashes.size(), jobs, [&](std::size_t first, std::size_t end) {
    std::uint64_t listed = 0, met = 0, merged = 0;
    for (std::size_t at_query = first; at_query < end; ++at_query) {
      if (stop.load(std::memory_order_relaxed)) break;
      const std::uint64_t query = table.hashes[at_query];
      const std::uint32_t q = table.places[at_query];
      auto take = [&](std::uint32_t value) {
        ++listed;
        const std::uint32_t from = table.starts[value], end_at = table.starts[value + 1];
        if (end_at - from < 2) {
          // One hash: the pair is met from the side of the later one.
          if (from == end_at) return;
          ++met;
          if (__builtin_popcountll(query ^ table.hashes[from]) <= max_distance &&
              table.places[from] > q)
            merged += joins->join(q, table.places[from]);
          return;
        }
        if (whole.test(value)) {
          if (joins->same(q, table.places[from])) return;
          for (std::uint32_t at = from; at < end_at; ++at) {
            ++met;
            if (__builtin_popcountll(query ^ table.hashes[at]) <= max_distance) {
              merged += joins->join(q, table.places[at]);
              return;
            }
          }
          return;
        }
        // Whole once every other hash of the run joined the query here:
        // the copies of one picture mark their runs at their first query,
        // and distinct pictures, met at random, cost no look at the sets.
        bool all_joined = true;
        for (std::uint32_t at = from; at < end_at; ++at) {
          ++met;
          if (__builtin_popcountll(query ^ table.hashes[at]) > max_distance) {
            all_joined = false;
          } else {
            const std::uint32_t c = table.places[at];
            if (c != q) merged += joins->join(q, c);
          }
        }
        if (all_joined) whole.set(value);
      };
      for_each_within(part_value(query, table.part), table.part.bits, table.part.radius, 0, take);
    }
    counts->probes += listed;
    counts->candidates += met;
    counts->joined += merged;
  });
}

// Joins the distinct hashes `unique` within max_distance of each other into
// `joins`, as the search meets them: no pair is ever listed, so memory is
// linear in the hashes whatever the distance.
void join_within(const std::vector<std::uint64_t>& unique, int max_distance, unsigned jobs,
                 const std::atomic<bool>& stop, int parts, UnionFind* joins, NearSearch* search) {
  const std::size_t n = unique.size();
  SearchCounts counts;
  if (!parts && (n <= kCompareAll || max_distance >= 32)) {
    join_all_pairs(unique, max_distance, jobs, stop, joins, &counts);
  } else {
    const SearchPlan plan = parts ? plan_of(n, parts, max_distance) : plan_search(n, max_distance);
    search->parts = plan.parts;
    const std::vector<Table> tables = tables_of(unique, plan.parts, max_distance, jobs);
    for (std::size_t t = 0; t < tables.size() && !stop; ++t)
      query_table(tables[t], max_distance, jobs, stop, joins, &counts);
  }
  search->probes = counts.probes;
  search->candidates = counts.candidates;
  search->joined = counts.joined;
}

}  // namespace

std::vector<std::uint32_t> near_clusters(const std::vector<std::uint64_t>& hashes, int max_distance,
                                         unsigned jobs, const std::atomic<bool>& stop,
                                         NearSearch* search, int parts) {
  *search = NearSearch();
  const std::size_t n = hashes.size();
  std::vector<std::uint32_t> cluster(n);
  for (std::size_t i = 0; i < n; ++i) cluster[i] = static_cast<std::uint32_t>(i);
  if (max_distance < 0 || n < 2) return cluster;
  // Equal hashes join first, and the search runs over the distinct ones:
  // copies of one picture with the same hash cost nothing more.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {hashes[i], static_cast<std::uint32_t>(i)};
  std::sort(order.begin(), order.end());
  std::vector<std::uint64_t> unique;
  std::vector<std::uint32_t> unique_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || order[i].first != order[i - 1].first) unique.push_back(order[i].first);
    unique_of[order[i].second] = static_cast<std::uint32_t>(unique.size() - 1);
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(order);
  UnionFind joins(unique.size());
  join_within(unique, max_distance, jobs, stop, parts, &joins, search);
  search->distinct = unique.size();
  // Each hash's cluster is named by its first place.
  std::vector<std::uint32_t> first_of(unique.size(), UINT32_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t& first = first_of[joins.root(unique_of[i])];
    if (first == UINT32_MAX) first = static_cast<std::uint32_t>(i);
    cluster[i] = first;
  }
  return cluster;
}

namespace {

// A pair of pictures (by their places) and how they matched.
struct PicturePair {
  std::uint32_t a, b;
  PictureMatch match;
};

bool nearer(const PicturePair& x, const PicturePair& y) {
  if (x.match.distance != y.match.distance) return x.match.distance < y.match.distance;
  if (x.a != y.a) return x.a < y.a;
  return x.b < y.b;
}

// The clusters as the guarded merge grows them: each root's members, and
// the picture at its centre, which every member matches.
class GuardedClusters {
 public:
  GuardedClusters(std::size_t n, const std::vector<int>& picture_of,
                  const std::vector<const PictureSignature*>& pictures,
                  const std::vector<PictureKeys>& keys, const std::vector<std::uint32_t>& degree,
                  int max_distance)
      : parent_(n),
        centre_(n),
        members_(n),
        picture_of_(picture_of),
        pictures_(pictures),
        keys_(keys),
        degree_(degree),
        max_distance_(max_distance) {
    for (std::uint32_t i = 0; i < n; ++i) parent_[i] = centre_[i] = i;
  }

  std::uint32_t root(std::uint32_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  std::size_t size(std::uint32_t root) const { return members_[root].size() + 1; }
  std::uint32_t centre(std::uint32_t root) const { return centre_[root]; }

  // Joins whatever the pictures: byte-identical files.
  void force(std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a != b) merge(a, b, centre_[size(a) >= size(b) ? a : b]);
  }

  // Joins the clusters of a and b where every picture of one matches the
  // centre of the other, which becomes the centre of both; false where
  // they stay apart. The centre that more pictures matched is tried first:
  // the original a dataset's copies were made of, which each copy matches,
  // where a crop or a letterbox matches only some of the others.
  bool guarded(std::uint32_t a, std::uint32_t b, bool* merged) {
    a = root(a);
    b = root(b);
    *merged = false;
    if (a == b) return true;
    if (size(a) < size(b) || (size(a) == size(b) && a > b)) std::swap(a, b);
    PictureMatch between;
    if (matches(centre_[a], centre_[b], &between)) {
      const std::uint32_t ca = centre_[a], cb = centre_[b];
      const bool smaller_first =
          degree_[cb] > degree_[ca] || (degree_[cb] == degree_[ca] && cb < ca);
      for (int turn = 0; turn < 2; ++turn) {
        const bool larger_centre = (turn == 0) != smaller_first;
        const std::uint32_t into = larger_centre ? a : b, from = larger_centre ? b : a;
        // Every picture of one is looked at once a merge, so that a merge
        // costs the smaller's size; the larger's only where it is small.
        if (!larger_centre && size(a) > kRecentred) continue;
        if (all_match(centre_[into], from)) {
          merge(a, b, centre_[into]);
          *merged = true;
          return true;
        }
      }
    }
    // Small clusters may find a centre among any of their pictures: the
    // copies of one picture that formed two clusters around two of its
    // copies (a crop, a mirror) join around the original.
    if (size(a) + size(b) > kSearchedCentres) return false;
    std::vector<std::uint32_t> all{a, b};
    all.insert(all.end(), members_[a].begin(), members_[a].end());
    all.insert(all.end(), members_[b].begin(), members_[b].end());
    std::vector<std::uint32_t> candidates = all;
    std::sort(candidates.begin(), candidates.end(), [&](std::uint32_t x, std::uint32_t y) {
      return degree_[x] != degree_[y] ? degree_[x] > degree_[y] : x < y;
    });
    PictureMatch match;
    for (std::uint32_t centre : candidates) {
      if (centre == centre_[a] || centre == centre_[b]) continue;
      bool every = true;
      for (std::uint32_t m : all)
        if (m != centre && !matches(centre, m, &match)) {
          every = false;
          break;
        }
      if (every) {
        merge(a, b, centre);
        *merged = true;
        return true;
      }
    }
    return false;
  }

  // The root's places but itself.
  const std::vector<std::uint32_t>& members(std::uint32_t root) const { return members_[root]; }

 private:
  // A cluster of up to this many pictures may take the centre of one it
  // merges with.
  static constexpr std::size_t kRecentred = 4096;
  // Clusters of this many pictures together may take any of them as the
  // centre: each picture tried costs a match with each.
  static constexpr std::size_t kSearchedCentres = 64;

  bool matches(std::uint32_t x, std::uint32_t y, PictureMatch* match) const {
    const int p = picture_of_[x], q = picture_of_[y];
    return p >= 0 && q >= 0 &&
           pictures_match(*pictures_[p], keys_[p], *pictures_[q], keys_[q], max_distance_, match);
  }
  bool all_match(std::uint32_t centre, std::uint32_t root) const {
    PictureMatch match;
    if (centre != root && !matches(centre, root, &match)) return false;
    for (std::uint32_t m : members_[root])
      if (m != centre && !matches(centre, m, &match)) return false;
    return true;
  }

  // b's members go to a (the larger, whose root stays), with `centre`.
  void merge(std::uint32_t a, std::uint32_t b, std::uint32_t centre) {
    if (size(a) < size(b)) std::swap(a, b);
    parent_[b] = a;
    centre_[a] = centre;
    members_[a].push_back(b);
    members_[a].insert(members_[a].end(), members_[b].begin(), members_[b].end());
    std::vector<std::uint32_t>().swap(members_[b]);
  }

  std::vector<std::uint32_t> parent_, centre_;
  std::vector<std::vector<std::uint32_t>> members_;
  const std::vector<int>& picture_of_;
  const std::vector<const PictureSignature*>& pictures_;
  const std::vector<PictureKeys>& keys_;
  const std::vector<std::uint32_t>& degree_;
  const int max_distance_;
};

// The windows searched against the same window of the other pictures: the
// centred 90 % (past a turn's corners) and the four corners at 90 % (each
// past a watermark in the opposite corner).
constexpr int kSameWindow[] = {1, 7, 8, 9, 10};
constexpr int kSameWindows = sizeof kSameWindow / sizeof kSameWindow[0];

// Up to this many pictures, a cluster's diameter is measured over every
// pair; above, it is bounded by its distances to the centre.
constexpr std::size_t kDiameterMeasured = 2048;

}  // namespace

bool join_near(std::size_t n, const std::vector<const PictureSignature*>& pictures,
               const std::vector<std::uint32_t>& places, int max_distance, unsigned jobs,
               const std::atomic<bool>& stop, std::vector<std::vector<std::uint32_t>>* clusters,
               NearJoin* report) {
  *report = NearJoin();
  const std::size_t m = pictures.size();
  std::vector<PictureKeys> keys(m);
  in_chunks(m, jobs, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) keys_of(*pictures[i], &keys[i]);
  });
  if (stop) return false;

  // Pictures of one hash are one entry of the tables, found once: the
  // first of them stands for all, and the others are matched with it.
  std::vector<std::uint32_t> order(m);
  for (std::uint32_t i = 0; i < m; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    if (keys[x].symmetric[0] != keys[y].symmetric[0])
      return keys[x].symmetric[0] < keys[y].symmetric[0];
    return x < y;
  });
  std::vector<std::uint32_t> entry_picture;  // each entry's first picture
  std::vector<std::uint64_t> entry_hash;
  std::vector<PicturePair> pairs;
  for (std::size_t at = 0; at < m; ++at) {
    const std::uint32_t p = order[at];
    if (at > 0 && keys[p].symmetric[0] == entry_hash.back()) {
      const std::uint32_t first = entry_picture.back();
      PicturePair pair{first, p, PictureMatch()};
      ++report->candidates;
      if (pictures_match(*pictures[first], keys[first], *pictures[p], keys[p], max_distance,
                         &pair.match, true))
        pairs.push_back(pair);
      continue;
    }
    entry_picture.push_back(p);
    entry_hash.push_back(keys[p].symmetric[0]);
  }
  std::vector<std::uint32_t>().swap(order);

  // The tables of the entries' hashes, and each entry's queries: its
  // symmetries and windows.
  const std::size_t entries = entry_hash.size();
  constexpr int kQueries = kSymmetries + kWindows;
  std::vector<Table> tables;
  if (entries > 1) {
    tables = tables_of(entry_hash, plan_search(entries, max_distance, kQueries).parts, max_distance,
                       jobs);
  }
  // And tables of the windows that are searched against the same window of
  // the others: entry e's k-th at e * kSameWindows + k.
  std::vector<std::uint64_t> window_hash;
  std::vector<Table> window_tables;
  if (entries > 1) {
    window_hash.resize(entries * kSameWindows);
    for (std::size_t e = 0; e < entries; ++e)
      for (int k = 0; k < kSameWindows; ++k)
        window_hash[e * kSameWindows + k] = keys[entry_picture[e]].window[kSameWindow[k]];
    window_tables = tables_of(window_hash, plan_search(window_hash.size(), max_distance).parts,
                              max_distance, jobs);
  }
  std::vector<std::vector<PicturePair>> found(std::max(1u, jobs));
  std::atomic<std::uint64_t> candidates{0};
  if (!tables.empty() &&
      !in_threads(
          entries, jobs, kChunk, &stop, [&](std::size_t first, std::size_t end, unsigned worker) {
            std::vector<std::uint32_t> met;
            std::vector<PicturePair> near;
            std::uint64_t met_count = 0;
            for (std::size_t e = first; e < end; ++e) {
              if (stop.load(std::memory_order_relaxed)) break;
              const std::uint32_t p = entry_picture[e];
              std::uint64_t queries[kQueries];
              std::copy(keys[p].symmetric, keys[p].symmetric + kSymmetries, queries);
              std::copy(keys[p].window, keys[p].window + kWindows, queries + kSymmetries);
              met.clear();
              for (const Table& table : tables)
                for (std::uint64_t query : queries) {
                  auto take = [&](std::uint32_t value) {
                    for (std::uint32_t at = table.starts[value]; at < table.starts[value + 1]; ++at)
                      if (table.places[at] != e &&
                          __builtin_popcountll(query ^ table.hashes[at]) <= max_distance)
                        met.push_back(table.places[at]);
                  };
                  for_each_within(part_value(query, table.part), table.part.bits, table.part.radius,
                                  0, take);
                }
              for (const Table& table : window_tables)
                for (int k = 0; k < kSameWindows; ++k) {
                  const std::uint64_t query = window_hash[e * kSameWindows + k];
                  auto take = [&](std::uint32_t value) {
                    for (std::uint32_t at = table.starts[value]; at < table.starts[value + 1];
                         ++at) {
                      const std::uint32_t other = table.places[at] / kSameWindows;
                      if (table.places[at] % kSameWindows == static_cast<std::uint32_t>(k) &&
                          other != e &&
                          __builtin_popcountll(query ^ table.hashes[at]) <= max_distance)
                        met.push_back(other);
                    }
                  };
                  for_each_within(part_value(query, table.part), table.part.bits, table.part.radius,
                                  0, take);
                }
              std::sort(met.begin(), met.end());
              met.erase(std::unique(met.begin(), met.end()), met.end());
              met_count += met.size();
              // Each pair is confirmed from the side of its first
              // entry, where the query of either found it: the
              // match looks both ways.
              near.clear();
              for (std::uint32_t other : met) {
                const std::uint32_t q = entry_picture[other];
                PicturePair pair{std::min(p, q), std::max(p, q), PictureMatch()};
                const std::uint32_t a = pair.a, b = pair.b;
                if (pictures_match(*pictures[a], keys[a], *pictures[b], keys[b], max_distance,
                                   &pair.match, true))
                  near.push_back(pair);
              }
              if (near.size() > kPairsPerPicture) {
                std::partial_sort(near.begin(), near.begin() + kPairsPerPicture, near.end(),
                                  nearer);
                near.resize(kPairsPerPicture);
              }
              found[worker].insert(found[worker].end(), near.begin(), near.end());
            }
            candidates += met_count;
          }))
    throw std::bad_alloc();
  if (stop) return false;
  for (auto& some : found) {
    pairs.insert(pairs.end(), some.begin(), some.end());
    std::vector<PicturePair>().swap(some);
  }
  report->candidates += candidates;
  // Nearest first, then by place: the order the threads found them in
  // changes nothing. A pair found from both sides is the same pair.
  std::sort(pairs.begin(), pairs.end(), nearer);
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const PicturePair& x, const PicturePair& y) {
                            return x.a == y.a && x.b == y.b;
                          }),
              pairs.end());
  report->confirmed = pairs.size();

  std::vector<int> picture_of(n, -1);
  for (std::size_t i = 0; i < m; ++i) picture_of[places[i]] = static_cast<int>(i);
  // How many confirmed pairs each picture is in, of those where one whole
  // matched: a picture whose windows alone matched the same windows of
  // another (a watermarked or turned copy) differs from it at the edges,
  // and is no centre for the copies of the rest.
  std::vector<std::uint32_t> degree(n, 0);
  for (const PicturePair& pair : pairs) {
    if (pair.match.how >= kBothWindows) continue;
    ++degree[places[pair.a]];
    ++degree[places[pair.b]];
  }
  GuardedClusters joins(n, picture_of, pictures, keys, degree, max_distance);
  std::vector<std::uint32_t> exact_group(n, UINT32_MAX);
  for (std::size_t c = 0; c < clusters->size(); ++c)
    for (std::uint32_t place : (*clusters)[c]) {
      joins.force((*clusters)[c].front(), place);
      exact_group[place] = static_cast<std::uint32_t>(c);
    }
  std::vector<char> near_joined(n, 0);
  for (const PicturePair& pair : pairs) {
    if (stop.load(std::memory_order_relaxed)) return false;
    bool merged;
    if (!joins.guarded(places[pair.a], places[pair.b], &merged)) {
      ++report->refused;
    } else if (merged) {
      near_joined[joins.root(places[pair.a])] = 1;
    }
  }

  // Each root's members, in increasing order; the clusters of two or more.
  std::vector<std::uint32_t> root_of(n);
  std::vector<std::uint32_t> size_of(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) ++size_of[root_of[i] = joins.root(i)];
  std::vector<std::int64_t> cluster_of(n, -1);
  std::vector<std::vector<std::uint32_t>> joined;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t root = root_of[i];
    if (size_of[root] < 2) continue;
    if (cluster_of[root] < 0) {
      cluster_of[root] = static_cast<std::int64_t>(joined.size());
      joined.emplace_back();
      joined.back().reserve(size_of[root]);
    }
    joined[static_cast<std::size_t>(cluster_of[root])].push_back(i);
  }

  // Each member's match to its centre.
  report->centre_of.assign(n, UINT32_MAX);
  report->to_centre.assign(n, PictureMatch());
  for (const auto& members : joined)
    for (std::uint32_t place : members) {
      const std::uint32_t centre = joins.centre(root_of[place]);
      report->centre_of[place] = centre;
      PictureMatch& match = report->to_centre[place];
      const int p = picture_of[place], q = picture_of[centre];
      if (place == centre) {
        match = {0, -1};
      } else if (exact_group[place] != UINT32_MAX && exact_group[place] == exact_group[centre]) {
        match = {0, -2};
      } else if (p >= 0 && q >= 0 &&
                 !pictures_match(*pictures[q], keys[q], *pictures[p], keys[p], max_distance,
                                 &match)) {
        match = nearest_views(*pictures[q], keys[q], *pictures[p], keys[p]);
      }
    }

  // The largest cluster a near match joined (a merge's root stays a root),
  // and its width.
  std::uint32_t largest = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    if (root_of[i] == i && near_joined[i] &&
        (report->largest_size == 0 || size_of[i] > report->largest_size)) {
      largest = i;
      report->largest_size = size_of[i];
    }
  if (report->largest_size) {
    const std::vector<std::uint32_t>& members =
        joined[static_cast<std::size_t>(cluster_of[largest])];
    report->largest_first = members.front();
    std::vector<int> with_picture;
    for (std::uint32_t place : members)
      if (picture_of[place] >= 0) with_picture.push_back(picture_of[place]);
    if (with_picture.size() <= kDiameterMeasured) {
      for (std::size_t x = 0; x < with_picture.size(); ++x)
        for (std::size_t y = x + 1; y < with_picture.size(); ++y)
          report->diameter = std::max(
              report->diameter, nearest_views(*pictures[with_picture[x]], keys[with_picture[x]],
                                              *pictures[with_picture[y]], keys[with_picture[y]])
                                    .distance);
    } else {
      const int centre = picture_of[joins.centre(largest)];
      for (int p : with_picture)
        report->diameter = std::max(
            report->diameter,
            2 * nearest_views(*pictures[centre], keys[centre], *pictures[p], keys[p]).distance);
      report->diameter_bound = true;
    }
  }
  clusters->swap(joined);
  return true;
}

}  // namespace splitmaker
