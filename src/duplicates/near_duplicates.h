// The clusters of 64-bit hashes that pairs within a distance of each other
// make, without comparing all pairs: multi-index hashing. The bits are dealt into m parts
// (part p takes bits p, p + m, p + 2m, ...), each part with a radius r_p,
// the radii chosen so that the sum of (r_p + 1) exceeds the distance D. Two
// hashes within D then agree within r_p on some part p (were they farther
// apart on every part, they would differ in at least the sum of
// (r_p + 1) > D bits). So each hash is a query: the hashes whose part p
// lies within r_p of its own, found by listing the values within r_p in a
// table of each part, are its candidates, and each candidate is confirmed
// by its real distance.
//
// m is chosen for the number of hashes n: more parts mean fewer values to
// list but larger buckets. A table of b bits holds n / 2^b hashes a value,
// so the parts are made about as wide as n needs for buckets of at most one
// hash or so; the candidates of a query stay about the values it lists,
// whatever n, and their count grows with n, not with its square.
#ifndef SPLITMAKER_NEAR_DUPLICATES_H
#define SPLITMAKER_NEAR_DUPLICATES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "picture_signature.h"

namespace splitmaker {

struct NearSearch {
  int parts = 0;                 // m, or 0 where every pair was compared
  std::uint64_t distinct = 0;    // the distinct hashes searched
  std::uint64_t probes = 0;      // table values listed
  std::uint64_t candidates = 0;  // hashes met in them, each compared
  std::uint64_t joined = 0;      // joins that merged two clusters
};

// The clusters of `hashes` that pairs within `max_distance` bits make,
// chained: for each hash, the first place of its cluster. Equal hashes join
// first; the distinct ones are searched on up to `jobs` threads, each pair
// joined as it is found, so that memory stays linear in the hashes. The
// clusters do not depend on the threads. Stops early, with what it joined so
// far, once `stop` is set. `parts`, when not 0, puts that many parts in
// place of the chosen ones (for the benchmark). Throws only bad_alloc.
std::vector<std::uint32_t> near_clusters(const std::vector<std::uint64_t>& hashes, int max_distance,
                                         unsigned jobs, const std::atomic<bool>& stop,
                                         NearSearch* search, int parts = 0);

// What the near join of pictures found, for the report.
struct NearJoin {
  std::uint64_t candidates = 0;  // pairs whose hashes came within the distance
  std::uint64_t confirmed = 0;   // of them, those the coefficients confirmed
  std::uint64_t refused = 0;     // confirmed pairs left apart, as they would chain clusters
  // The largest cluster a near match joined: its first place, its size and
  // the largest distance between two of its pictures (`diameter_bound`:
  // where it has too many pictures to compare every pair, twice the largest
  // distance to its centre). size 0 where none.
  std::uint32_t largest_first = 0;
  std::size_t largest_size = 0;
  int diameter = 0;
  bool diameter_bound = false;
  // By place, for the places in clusters: the centre of its cluster, and
  // how it matched the centre (how -1 for the centre itself, -2 for the
  // centre's byte-identical copies; where the match to the centre cannot
  // be confirmed, as for a copy of the bytes of another member, the
  // nearest view).
  std::vector<std::uint32_t> centre_of;
  std::vector<PictureMatch> to_centre;
};

// The near join of a scan over `n` places: the pictures at `places`, with
// signatures `pictures`, and the byte-identical `clusters` of the exact
// join, become the clusters of both (each a set of places in increasing
// order, the clusters in the order of their first places), in `clusters`.
//
// Pairs are found by their hashes (any symmetry or window of one within
// `max_distance` of the other's whole), each confirmed by its coefficients
// (pictures_match), and applied nearest first (then by place), whatever the
// threads: a pair that would merge two clusters is taken only where every
// picture of the smaller matches the larger's centre, so that no cluster
// is wider than twice the distance, and no chain of pictures each close to
// the next joins pictures far apart. Exact duplicates always join. False,
// with nothing changed, once `stop` is set. Throws only bad_alloc.
bool join_near(std::size_t n, const std::vector<const PictureSignature*>& pictures,
               const std::vector<std::uint32_t>& places, int max_distance, unsigned jobs,
               const std::atomic<bool>& stop, std::vector<std::vector<std::uint32_t>>* clusters,
               NearJoin* report);

// A picture confirmed in a query's reach is kept among its this many
// nearest: copies of one picture by the thousand still make a connected
// graph of them, at a cost linear in their number.
constexpr std::size_t kPairsPerPicture = 32;

// The pairs (i, j), i < j, within `max_distance` bits, by comparing every
// pair: what the clusters must be made of.
std::vector<std::pair<std::uint32_t, std::uint32_t>> near_pairs_by_all(
    const std::vector<std::uint64_t>& hashes, int max_distance);

// The parts near_pairs uses for n hashes, and the naive split for
// comparison (D + 1 parts of radius 0): what each would list and meet, for
// hashes drawn at random (the benchmark prints both).
struct SearchPlan {
  int parts;
  double probes_per_hash, candidates_per_hash;
  double cost;  // per hash, in steps of a sweep
};
// `queries`: the hashes each picture searches with (its symmetries and
// windows), each listing the values of the balls.
SearchPlan plan_search(std::size_t n, int max_distance, int queries = 1);
SearchPlan naive_plan(std::size_t n, int max_distance);

}  // namespace splitmaker

#endif
