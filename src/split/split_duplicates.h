// Duplicates in a split run: the clusters among the listed names, the check
// of a kept split against them, the list of clusters, the hash cache and
// the report's lines.
#ifndef SPLITMAKER_SPLIT_DUPLICATES_H
#define SPLITMAKER_SPLIT_DUPLICATES_H

#include <cstdint>
#include <vector>

#include "duplicate_scan.h"
#include "kept_split.h"
#include "listing.h"

namespace splitmaker {

// Clusters of byte-identical images among the listed names, by place in
// the run's tuple of them: each cluster's places in increasing order, the
// clusters in the order of their first places.
struct Duplicates : ScanResult {
  std::vector<std::uint32_t> first_of;  // each name's cluster's first place, or its own
  std::size_t joined = 0;               // the names in clusters
};

// Scans the listed files of `image_dir` with `jobs` threads, with the
// hashes `known` (may be null) of an earlier scan.
// A `max_distance` of 0 or more looks for near duplicates too.
bool find_listed_duplicates(PyObject* image_dir, const Listing& listing, unsigned jobs,
                            const KnownHashes* known, int max_distance, Duplicates* out);
// Writes the hash cache of what the scan learned.
bool write_known_hashes(PyObject* file, const Listing& listing, const Duplicates& duplicates);
// A kept split with a cluster in two splits cannot be extended: ValueError
// naming two of its images.
bool check_kept_clusters(const Listing& listing, const KeptSplit& kept,
                         const Duplicates& duplicates);
// Writes one name a line, the clusters separated by a blank line.
bool write_clusters(PyObject* file, const Listing& listing, const Duplicates& duplicates);
// The report's lines on the duplicates: to `info_file` the line of counts,
// and to the console the same, the largest cluster and a warning when it
// holds more images than the val or the test target of `num_images`.
bool report_duplicates(PyObject* info_file, const Listing& listing, const Duplicates& duplicates,
                       PyObject* train_percent, PyObject* val_percent);

}  // namespace splitmaker

#endif
