// The duplicate scan on its own, built with ThreadSanitizer where the build
// has no other sanitizer: clusters of a directory the test writes, the same
// for any number of threads, and a stop that ends the scan; the search for
// near hashes against the comparison of all pairs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "duplicate_scan.h"
#include "near_duplicates.h"
#include "temp_directory.h"

namespace splitmaker {
namespace {

class ScanTest : public TempDirectoryTest {
 protected:
  // The files written, in order: the names a scan is given.
  void write_file(const std::string& name, const std::string& content) {
    TempDirectoryTest::write_file(name, content);
    names_.push_back(name);
  }

  std::vector<std::string> names_;
};

TEST_F(ScanTest, ClustersAreTheSameForAnyNumberOfThreads) {
  // Blocks of the scan's reads: two files equal but for their last byte.
  std::string large(600 * 1024, 'x');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i % 251);
  std::string near_large = large;
  near_large.back() ^= 1;
  for (int group = 0; group < 40; ++group) {
    const std::string content = "picture " + std::to_string(group % 13);
    write_file("f" + std::to_string(group), content);
  }
  write_file("large", large);
  write_file("large copy", large);
  write_file("near large", near_large);
  write_file("empty 1", "");
  write_file("empty 2", "");
  std::vector<std::string> listed = names_;
  listed.push_back("never there");

  std::vector<std::vector<std::uint32_t>> first;
  for (unsigned jobs : {1u, 2u, 8u, 64u}) {
    std::atomic<bool> stop{false};
    DuplicateScan scan;
    ASSERT_EQ(scan_duplicates(dir_fd_, listed, jobs, stop, nullptr, &scan), ScanEnd::kDone);
    // 13 contents among 40 files, each at least 3 times; the two large
    // copies.
    EXPECT_EQ(scan.clusters.size(), 14u) << jobs;
    EXPECT_EQ(scan.empty, 2u);
    EXPECT_EQ(scan.changed, 1u);  // the name that is not there
    for (const auto& cluster : scan.clusters) {
      ASSERT_GE(cluster.size(), 2u);
      for (std::size_t m = 1; m < cluster.size(); ++m) EXPECT_LT(cluster[m - 1], cluster[m]);
    }
    if (first.empty())
      first = scan.clusters;
    else
      EXPECT_EQ(scan.clusters, first) << jobs;
  }
  // f0, f13 and f26 share "picture 0".
  EXPECT_EQ(first[0], (std::vector<std::uint32_t>{0, 13, 26, 39}));
}

// Waits until the clock of the files' times has passed the change of every
// file written, so that a scan keeps their hashes.
void wait_for_the_clock(int dir_fd, const std::vector<std::string>& names) {
  long long last = 0;
  for (const std::string& name : names) {
    struct stat st;
    ASSERT_EQ(fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    last = std::max(last, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
  }
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec * 1000000000LL + now.tv_nsec > last) return;
    sched_yield();
  }
}

TEST_F(ScanTest, KnownHashesStandForTheFilesTheyWereTakenOf) {
  for (int i = 0; i < 30; ++i) write_file("p" + std::to_string(i), "pic " + std::to_string(i % 7));
  wait_for_the_clock(dir_fd_, names_);
  std::atomic<bool> stop{false};
  DuplicateScan first;
  ASSERT_EQ(scan_duplicates(dir_fd_, names_, 8, stop, nullptr, &first), ScanEnd::kDone);
  EXPECT_EQ(first.hashed, 30u);
  ASSERT_EQ(first.learned.size(), 30u);
  KnownHashes known;
  for (const auto& entry : first.learned) known[names_[entry.first]] = entry.second;
  DuplicateScan again;
  ASSERT_EQ(scan_duplicates(dir_fd_, names_, 8, stop, &known, &again), ScanEnd::kDone);
  EXPECT_EQ(again.hashed, 0u);
  EXPECT_EQ(again.reused, 30u);
  EXPECT_EQ(again.clusters, first.clusters);
  EXPECT_EQ(again.learned.size(), 30u);
  // A known hash that lies (p1's said to be p0's) joins nothing wrongly:
  // the bytes are compared, and p1 stays out of p0's cluster (it misses
  // its own). One whose file changed is not used: p2 is read again.
  known["p1"].hash = known["p0"].hash;
  known["p2"].size += 1;
  DuplicateScan lied;
  ASSERT_EQ(scan_duplicates(dir_fd_, names_, 8, stop, &known, &lied), ScanEnd::kDone);
  EXPECT_EQ(lied.hashed, 1u);
  auto expected = first.clusters;
  expected[1].erase(expected[1].begin());  // {1, 8, 15, 22, 29} without p1
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lied.clusters, expected);
}

TEST_F(ScanTest, AStopEndsTheScan) {
  for (int i = 0; i < 64; ++i) write_file("same " + std::to_string(i), std::string(4096, 's'));
  std::atomic<bool> stop{true};
  DuplicateScan scan;
  EXPECT_EQ(scan_duplicates(dir_fd_, names_, 8, stop, nullptr, &scan), ScanEnd::kStopped);
  EXPECT_TRUE(scan.clusters.empty());
}

#ifdef SPLITMAKER_IMAGE_MAKER
TEST_F(ScanTest, ANearScanJoinsPicturesAndExactCopies) {
  auto picture = [&](const std::string& name, const char* seed, int width, int height) {
    const std::string command = std::string(SPLITMAKER_IMAGE_MAKER) + " '" + dir_ + "/" + name +
                                "' " + seed + " " + std::to_string(width) + " " +
                                std::to_string(height) + " jpg 80 0";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    names_.push_back(name);
  };
  picture("one", "1", 320, 240);
  picture("two", "2", 320, 240);
  picture("one small", "1", 160, 120);
  picture("flat", "flat-90", 320, 240);
  write_file("text", "no picture");
  write_file("text copy", "no picture");
  for (unsigned jobs : {1u, 8u}) {
    std::atomic<bool> stop{false};
    DuplicateScan scan;
    ASSERT_EQ(scan_duplicates(dir_fd_, names_, jobs, stop, nullptr, &scan, 10), ScanEnd::kDone);
    EXPECT_EQ(scan.clusters, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {4, 5}})) << jobs;
    EXPECT_EQ(scan.not_decodable, 2u);
    EXPECT_EQ(scan.joined_exactly, 2u);
    EXPECT_EQ(scan.hashed, 6u);
  }
}
#endif

// Random hashes, and some within a few bits of an earlier one.
std::vector<std::uint64_t> hashes_with_neighbours(std::size_t n, unsigned seed) {
  std::mt19937_64 numbers(seed);
  std::vector<std::uint64_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = numbers();
    if (i > 0 && numbers() % 3 == 0) {
      hashes[i] = hashes[numbers() % i];
      for (int flips = static_cast<int>(numbers() % 20); flips > 0; --flips)
        hashes[i] ^= std::uint64_t{1} << (numbers() % 64);
    }
  }
  return hashes;
}

// The clusters the pairs within the distance make, chained, each named by
// its first place: what the search must give.
std::vector<std::uint32_t> clusters_of_all_pairs(const std::vector<std::uint64_t>& hashes,
                                                 int distance) {
  std::vector<std::uint32_t> cluster(hashes.size());
  for (std::uint32_t i = 0; i < hashes.size(); ++i) cluster[i] = i;
  // Relabelled until no pair joins two labels: slow, and plainly right.
  const auto pairs = near_pairs_by_all(hashes, distance);
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& pair : pairs) {
      const std::uint32_t low = std::min(cluster[pair.first], cluster[pair.second]);
      for (std::uint32_t i : {pair.first, pair.second})
        if (cluster[i] != low) cluster[i] = low, changed = true;
    }
    for (std::uint32_t i = 0; i < hashes.size(); ++i)
      if (cluster[cluster[i]] != cluster[i]) cluster[i] = cluster[cluster[i]], changed = true;
  }
  return cluster;
}

TEST(NearClusters, AreThoseThatComparingAllPairsMakes) {
  for (std::size_t n : {0u, 1u, 300u, 6000u})
    for (int distance : {0, 3, 10, 14}) {
      std::vector<std::uint64_t> hashes = hashes_with_neighbours(n, 7 + distance);
      // Some hashes twice: equal hashes join before the search.
      for (std::size_t i = 0; i < n / 10; ++i) hashes.push_back(hashes[i * 7 % n]);
      const auto want = clusters_of_all_pairs(hashes, distance);
      for (unsigned jobs : {1u, 4u, 16u}) {
        std::atomic<bool> stop{false};
        NearSearch search;
        EXPECT_EQ(near_clusters(hashes, distance, jobs, stop, &search), want)
            << n << " " << distance << " " << jobs;
      }
    }
}

TEST(NearClusters, HashesNearAClusterJoinItWhereItsRunsAreWhole) {
  // Clusters of close copies, whose table runs are soon whole, and beside
  // each a few hashes 8 to 10 bits from its centre: near some copies, not
  // all. A whole run still joins the query that lies within the distance
  // of one of its hashes.
  std::mt19937_64 numbers(11);
  auto moved = [&](std::uint64_t h, int bits) {
    for (int i = 0; i < bits; ++i) h ^= std::uint64_t{1} << (numbers() % 64);
    return h;
  };
  std::vector<std::uint64_t> hashes;
  for (int c = 0; c < 40; ++c) {
    const std::uint64_t centre = numbers();
    for (int i = 0; i < 60; ++i) hashes.push_back(moved(centre, 1));
    for (int i = 0; i < 5; ++i) hashes.push_back(moved(centre, 8 + static_cast<int>(i % 3)));
  }
  std::shuffle(hashes.begin(), hashes.end(), numbers);
  const auto want = clusters_of_all_pairs(hashes, 10);
  for (unsigned jobs : {1u, 4u, 16u}) {
    std::atomic<bool> stop{false};
    NearSearch search;
    EXPECT_EQ(near_clusters(hashes, 10, jobs, stop, &search), want) << jobs;
  }
}

TEST(NearClusters, CopiesOfOnePictureCostLinearWork) {
  // 16,000 hashes all within 10 bits of each other: every pair is near,
  // and listing the pairs would take 128 million of them. The search
  // meets each hash's cluster about once instead.
  std::mt19937_64 numbers(7);
  std::uint64_t centre = 0;
  for (int set = 0; set < 32;) {
    const int bit = static_cast<int>(numbers() % 64);
    if (!(centre >> bit & 1)) centre |= std::uint64_t{1} << bit, ++set;
  }
  std::vector<std::uint64_t> hashes;
  while (hashes.size() < 16000) {
    std::uint64_t h = centre;
    for (int moved = 0; moved < 5; ++moved) h ^= std::uint64_t{1} << (numbers() % 64);
    hashes.push_back(h);
  }
  for (unsigned jobs : {1u, 8u}) {
    std::atomic<bool> stop{false};
    NearSearch search;
    const auto cluster = near_clusters(hashes, 10, jobs, stop, &search);
    EXPECT_EQ(std::count(cluster.begin(), cluster.end(), 0u), 16000);
    EXPECT_EQ(search.joined + 1, search.distinct);
    EXPECT_LT(search.candidates, 100u * search.distinct) << jobs;
  }
}

TEST(NearClusters, TheCandidatesOfAQueryDoNotGrowWithTheHashes) {
  // For random hashes at the default distance, the parts grow with n and
  // the candidates a hash meets stay within a few thousand; the naive split
  // into D + 1 parts meets a fixed share of all hashes.
  for (std::size_t n : {10000u, 100000u, 1000000u}) {
    const SearchPlan plan = plan_search(n, 10);
    EXPECT_LT(plan.candidates_per_hash, 8000) << n;
    EXPECT_GT(naive_plan(n, 10).candidates_per_hash, static_cast<double>(n) / 2048) << n;
  }
  std::atomic<bool> stop{false};
  NearSearch search;
  near_clusters(hashes_with_neighbours(30000, 3), 10, 8, stop, &search);
  EXPECT_LT(search.candidates, 30000u * 1000);
  // Every distinct hash lists the values of the plan's balls, no more and
  // no fewer: the count the benchmark holds against the plan.
  const SearchPlan plan = plan_search(search.distinct, 10);
  EXPECT_EQ(search.parts, plan.parts);
  EXPECT_EQ(static_cast<double>(search.probes),
            static_cast<double>(search.distinct) * plan.probes_per_hash);
}

TEST(NearClusters, AStopEndsTheSearch) {
  std::atomic<bool> stop{true};
  NearSearch search;
  const auto hashes = hashes_with_neighbours(5000, 1);
  EXPECT_NE(near_clusters(hashes, 10, 4, stop, &search), clusters_of_all_pairs(hashes, 10));
  EXPECT_EQ(search.candidates, 0u);
}

// A picture's signature with every view of the same coefficients: the
// hashes of its windows are its whole's.
PictureSignature signature_of(const std::vector<int>& coefficients) {
  PictureSignature signature;
  signature.scale = 40;
  for (int w = 0; w < kViews; ++w)
    for (int i = 0; i < kCoefficients; ++i)
      signature.coefficients[w][i] = static_cast<std::int8_t>(coefficients[i]);
  return signature;
}

// Coefficients of 20 to 119 either way, the mean's at the top of the scale.
std::vector<int> random_coefficients(std::mt19937& numbers) {
  std::vector<int> a(kCoefficients);
  for (int i = 0; i < kCoefficients; ++i)
    a[i] = (numbers() % 2 ? 1 : -1) * static_cast<int>(20 + numbers() % 100);
  a[0] = 127;
  return a;
}

TEST(NearJoin, ThePairsApplyInOneOrderWhateverTheThreads) {
  // 400 chains of six pictures, each picture two bits from the one before:
  // which pairs the guard takes depends on the order they are applied in,
  // and the threads find them in an order of their own. Nearest first, then
  // by place, the clusters are the same on 1 and on 8 threads.
  std::mt19937 numbers(21);
  std::vector<PictureSignature> pictures;
  for (int chain = 0; chain < 400; ++chain) {
    std::vector<int> a = random_coefficients(numbers);
    const int turned[] = {41, 43, 47, 49, 53, 55};
    for (int i : turned) a[i] = a[i] > 0 ? 6 : -6;
    pictures.push_back(signature_of(a));
    for (int i : {41, 43, 47, 49, 53}) {
      a[i] *= -1;
      pictures.push_back(signature_of(a));
    }
  }
  std::vector<const PictureSignature*> listed;
  for (const PictureSignature& picture : pictures) listed.push_back(&picture);
  std::shuffle(listed.begin(), listed.end(), numbers);
  std::vector<std::uint32_t> places(listed.size());
  for (std::uint32_t i = 0; i < places.size(); ++i) places[i] = i;
  std::vector<std::vector<std::uint32_t>> first;
  for (unsigned jobs : {1u, 8u, 3u}) {
    std::vector<std::vector<std::uint32_t>> clusters;
    NearJoin report;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(join_near(listed.size(), listed, places, 2, jobs, stop, &clusters, &report));
    EXPECT_GE(report.refused, 1u);
    if (first.empty()) first = clusters;
    EXPECT_EQ(clusters, first) << jobs;
  }
}

TEST(NearJoin, APictureOfLittleDetailHasItsDistanceNarrowed) {
  // Two pictures 6 bits apart whose coefficients agree: they match at a
  // distance of 12 where their detail is of several gray levels, and not
  // where it is of a fraction of one, whose bits small differences decide.
  std::mt19937 numbers(9);
  std::vector<int> a = random_coefficients(numbers);
  // The three coefficients just above the median and the three just below
  // trade places: six bits move, and the values hardly.
  std::vector<int> order(kCoefficients);
  for (int i = 0; i < kCoefficients; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](int x, int y) { return a[x] > a[y]; });
  std::vector<int> b = a;
  for (int k = 0; k < 3; ++k) std::swap(b[order[31 - k]], b[order[32 + k]]);
  for (float scale : {40.0f, 0.5f}) {
    PictureSignature x = signature_of(a), y = signature_of(b);
    x.scale = y.scale = scale;
    PictureKeys kx, ky;
    keys_of(x, &kx);
    keys_of(y, &ky);
    const int distance = __builtin_popcountll(kx.symmetric[0] ^ ky.symmetric[0]);
    ASSERT_GT(distance, 2);
    ASSERT_LE(distance, 12);
    PictureMatch match;
    EXPECT_EQ(pictures_match(x, kx, y, ky, 12, &match), scale > 2) << scale << " " << kx.detail;
  }
}

TEST(NearJoin, AChainOfPicturesEachNearTheNextIsNotJoinedWhole) {
  // Eleven pictures, each the one before with a small coefficient turned
  // over: each near the next, the ends far apart. Every cluster is no wider
  // than twice the distance (each picture within it of the centre), the
  // ends never join, whatever the order of the places, and the clusters of
  // one order are the same whatever the threads.
  std::mt19937 numbers(5);
  std::vector<int> a = random_coefficients(numbers);
  // The coefficients turned over are small: the coefficients' correlation
  // stays high, and each crosses the median.
  const int turned[] = {41, 43, 47, 49, 53, 55, 59, 61, 37, 39};
  for (int i : turned) a[i] = a[i] > 0 ? 6 : -6;
  std::vector<PictureSignature> pictures;
  pictures.push_back(signature_of(a));
  for (int i : turned) {
    a[i] *= -1;
    pictures.push_back(signature_of(a));
  }
  const std::size_t n = pictures.size();
  std::vector<PictureKeys> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys_of(pictures[i], &keys[i]);
  const int distance = 2;
  PictureMatch match;
  for (std::size_t i = 0; i + 1 < n; ++i)
    ASSERT_TRUE(
        pictures_match(pictures[i], keys[i], pictures[i + 1], keys[i + 1], distance, &match))
        << i;
  ASSERT_GT(nearest_views(pictures[0], keys[0], pictures[n - 1], keys[n - 1]).distance,
            2 * distance);
  for (const std::vector<std::uint32_t>& order :
       {std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
        {2, 0, 4, 1, 5, 3, 10, 7, 9, 6, 8}}) {
    std::vector<std::vector<std::uint32_t>> first;
    for (unsigned jobs : {1u, 4u, 8u}) {
      std::vector<const PictureSignature*> listed;
      for (std::uint32_t i : order) listed.push_back(&pictures[i]);
      std::vector<std::vector<std::uint32_t>> clusters;
      NearJoin report;
      std::atomic<bool> stop{false};
      std::vector<std::uint32_t> places(n);
      for (std::uint32_t i = 0; i < n; ++i) places[i] = i;
      ASSERT_TRUE(join_near(n, listed, places, distance, jobs, stop, &clusters, &report));
      // The clusters by picture, not by place.
      std::vector<std::vector<std::uint32_t>> by_picture;
      for (const auto& cluster : clusters) {
        std::vector<std::uint32_t> members;
        for (std::uint32_t place : cluster) members.push_back(order[place]);
        std::sort(members.begin(), members.end());
        for (std::uint32_t x : members)
          for (std::uint32_t y : members)
            EXPECT_LE(nearest_views(pictures[x], keys[x], pictures[y], keys[y]).distance,
                      2 * distance);
        EXPECT_FALSE(members.front() == 0 && members.back() == n - 1);
        by_picture.push_back(members);
      }
      std::sort(by_picture.begin(), by_picture.end());
      EXPECT_GE(report.refused, 1u);
      if (first.empty()) first = by_picture;
      EXPECT_EQ(by_picture, first);
    }
  }
  // An exact cluster always joins, whatever its pictures: the ends given as
  // byte-identical files are one cluster.
  std::vector<const PictureSignature*> ends = {&pictures[0], &pictures[n - 1]};
  std::vector<std::vector<std::uint32_t>> clusters = {{0, 1}};
  NearJoin report;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(join_near(2, ends, {0, 1}, distance, 1, stop, &clusters, &report));
  EXPECT_EQ(clusters, (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
}

}  // namespace
}  // namespace splitmaker
