// hash_images(paths, *, jobs=None) and write_hashes(data_dir, records): the
// hash cache's records made anywhere and put into a data directory's cache,
// so that many machines can hash a folder in parts before the split runs.
//
// A record is a tuple (name, size, mtime_ns, ctime_ns, inode, content_hash,
// image, signature): the file's name in its directory, the state its hashes
// were taken of, the XXH3 hash of its bytes, its picture's hash (an int) or
// None (not decodable), and the picture's signature (bytes, sized and
// versioned: picture_signature.h) or None. A split run uses a record only
// for a file whose state is still the recorded one. A record of an earlier
// version (seven fields, or "flat" for the picture) is taken for the file's
// bytes: its picture is decoded again.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "duplicate_search.h"
#include "failures.h"
#include "functions.h"
#include "hash_cache_file.h"
#include "module_globals.h"
#include "commit.h"

namespace splitmaker {

namespace {

Ref unsigned_number(std::uint64_t n) {
  return Ref(PyLong_FromUnsignedLongLong(n));
}

// A number of a record: an exact int from 0 to 2^64 - 1.
bool record_number(PyObject* o, std::uint64_t* out) {
  if (!compat::is_exact_int(o)) return false;
  Ref value(PyNumber_Long(o));
  if (!value) return false;
  const unsigned long long n = PyLong_AsUnsignedLongLong(value.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  *out = n;
  return true;
}

Ref image_field(const ImageHash& image) {
  if (image.kind == ImageKind::kHashed) return unsigned_number(image.hash);
  return Ref::borrow(Py_None);
}

Ref signature_field(const ImageHash& image) {
  if (image.kind != ImageKind::kHashed || !image.signature) return Ref::borrow(Py_None);
  const std::string bytes = signature_bytes(*image.signature);
  return Ref(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The file's name of a record: text or bytes, a name in a directory.
bool record_name(PyObject* o, std::string* name) {
  if (!PyBytes_Check(o) && !PyUnicode_Check(o)) return false;
  Ref bytes(compat::path_to_fs_bytes(o));
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  name->assign(PyBytes_AS_STRING(bytes.get()),
               static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return !name->empty() && name->find('/') == std::string::npos &&
         name->find('\0') == std::string::npos && *name != "." && *name != "..";
}

bool parse_record(PyObject* record, std::string* name, KnownHash* hash) {
  if (!PyTuple_Check(record) || PyTuple_GET_SIZE(record) < 7 || PyTuple_GET_SIZE(record) > 8)
    return false;
  if (!record_name(PyTuple_GET_ITEM(record, 0), name)) return false;
  std::uint64_t* numbers[] = {&hash->size, &hash->mtime_ns, &hash->ctime_ns, &hash->ino};
  for (int i = 0; i < 4; ++i)
    if (!record_number(PyTuple_GET_ITEM(record, i + 1), numbers[i])) return false;
  // None: a file too large to decode, never read, has no hash of its bytes.
  PyObject* content = PyTuple_GET_ITEM(record, 5);
  hash->has_hash = content != Py_None;
  if (hash->has_hash && !record_number(content, &hash->hash)) return false;
  PyObject* image = PyTuple_GET_ITEM(record, 6);
  PyObject* signature = PyTuple_GET_SIZE(record) == 8 ? PyTuple_GET_ITEM(record, 7) : nullptr;
  hash->image = ImageHash();
  if (image == Py_None) {
    if (signature && signature != Py_None) return false;
    hash->image.kind = ImageKind::kNotDecodable;
    return true;
  }
  std::uint64_t picture_hash;
  if (compat::is_exact_int(image)) {
    if (!record_number(image, &picture_hash)) return false;
  } else {
    // An earlier version's word for a picture of little detail.
    const char* text =
        PyUnicode_Check(image) || PyBytes_Check(image) ? compat::text_chars(image) : nullptr;
    if (!text || std::strcmp(text, "flat") != 0 || (signature && signature != Py_None)) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  // An earlier version's hash alone: the picture is decoded again.
  if (!signature || signature == Py_None) return true;
  if (!PyBytes_Check(signature)) return false;
  std::shared_ptr<PictureSignature> made = std::make_shared<PictureSignature>();
  if (!signature_from_bytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(signature)),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(signature)), made.get()))
    return false;
  PictureKeys keys;
  keys_of(*made, &keys);
  if (keys.symmetric[0] != picture_hash) return false;
  hash->image.kind = ImageKind::kHashed;
  hash->image.hash = picture_hash;
  hash->image.signature = std::move(made);
  return true;
}

}  // namespace

// How many directories hash_images holds open at once.
constexpr std::size_t kDirectoriesAtOnce = 256;

// hash_images(paths, *, jobs=None)
struct HashArgs {
  PyObject* paths;
  unsigned jobs;
};
const ParamDef kHashParams[] = {
    {"paths", ParamKind::kPositional, nullptr, offsetof(HashArgs, paths), read_object},
    {"jobs", ParamKind::kKeywordOnly, Py_None, offsetof(HashArgs, jobs), read_jobs},
};

// The paths held, each as its directory and its name in it (the name as
// os.listdir gives it: bytes of a bytes path, else text), the paths
// grouped by directory.
struct HeldPaths {
  std::map<std::string, std::vector<Py_ssize_t>> by_dir;
  std::vector<std::string> names;
  std::vector<Ref> name_objects;
};
bool hold_paths(PyObject* paths, HeldPaths* held) {
  const Py_ssize_t n = PyTuple_GET_SIZE(paths);
  held->names.resize(static_cast<std::size_t>(n));
  held->name_objects.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* path = PyTuple_GET_ITEM(paths, i);
    if (!PyBytes_Check(path) && !PyUnicode_Check(path))
      return fail_with_repr(PyExc_TypeError, "a path must be text or bytes, not %s", path);
    Ref bytes(compat::path_to_fs_bytes(path));
    if (!bytes) return false;
    const std::string whole(PyBytes_AS_STRING(bytes.get()),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    const std::size_t slash = whole.rfind('/');
    std::string dir = slash == std::string::npos ? "." : whole.substr(0, slash + 1);
    std::string& name = held->names[i];
    name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (name.empty() || whole.find('\0') != std::string::npos)
      return fail_with_repr(PyExc_ValueError, "the path %s names no file", path);
    const auto size = static_cast<Py_ssize_t>(name.size());
    held->name_objects[i] =
        Ref(PyBytes_Check(path) ? PyBytes_FromStringAndSize(name.data(), size)
                                : compat::path_from_fs_bytes(name.data(), size));
    if (!held->name_objects[i]) return false;
    held->by_dir[dir].push_back(i);
  }
  return true;
}

// The records as hash_images returns them: a tuple for each path that has
// one, None for the others.
Ref record_list(const HeldPaths& held, const std::vector<char>& recorded,
                const std::vector<KnownHash>& records) {
  const auto n = static_cast<Py_ssize_t>(records.size());
  Ref result(PyList_New(n));
  if (!result) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!recorded[i]) {
      Py_INCREF(Py_None);
      PyList_SET_ITEM(result.get(), i, Py_None);
      continue;
    }
    const KnownHash& r = records[i];
    Ref fields[] = {unsigned_number(r.size),
                    unsigned_number(r.mtime_ns),
                    unsigned_number(r.ctime_ns),
                    unsigned_number(r.ino),
                    r.has_hash ? unsigned_number(r.hash) : Ref::borrow(Py_None),
                    image_field(r.image),
                    signature_field(r.image)};
    for (const Ref& field : fields)
      if (!field) return Ref();
    PyObject* record = PyTuple_Pack(8, held.name_objects[i].get(), fields[0].get(), fields[1].get(),
                                    fields[2].get(), fields[3].get(), fields[4].get(),
                                    fields[5].get(), fields[6].get());
    if (!record) return Ref();
    PyList_SET_ITEM(result.get(), i, record);
  }
  return result;
}

const int kHashImagesLine = __LINE__;
PyObject* hash_images(const HashArgs& args) {
  if (!images_decodable()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "this build of the module hashes no images: it was built without libjpeg "
                    "and libpng");
    return FAILED;
  }
  const unsigned jobs = args.jobs;
  // The paths, held: no code the hashing calls can change them.
  Ref paths(PySequence_Tuple(args.paths));
  if (!paths) return FAILED;
  const Py_ssize_t n = PyTuple_GET_SIZE(paths.get());
  HeldPaths held;
  if (!hold_paths(paths.get(), &held)) return FAILED;

  // The files of many directories share the threads, a batch of
  // directories open at a time, so that a list over thousands of folders
  // neither hashes them one folder after another nor holds a descriptor for
  // each.
  std::vector<char> recorded(static_cast<std::size_t>(n), 0);
  std::vector<KnownHash> records(static_cast<std::size_t>(n));
  std::vector<const std::pair<const std::string, std::vector<Py_ssize_t>>*> dirs;
  for (const auto& dir : held.by_dir) dirs.push_back(&dir);
  for (std::size_t first = 0; first < dirs.size(); first += kDirectoriesAtOnce) {
    const std::size_t end = std::min(dirs.size(), first + kDirectoriesAtOnce);
    std::vector<int> open_fds;
    Py_BEGIN_ALLOW_THREADS;
    for (std::size_t d = first; d < end; ++d)
      open_fds.push_back(open(dirs[d]->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Py_END_ALLOW_THREADS;
    std::vector<int> dir_fds;
    std::vector<std::string> names;
    std::vector<Py_ssize_t> places;
    for (std::size_t d = first; d < end; ++d) {
      if (open_fds[d - first] < 0) continue;  // its files have no record
      for (Py_ssize_t i : dirs[d]->second) {
        dir_fds.push_back(open_fds[d - first]);
        names.push_back(held.names[i]);
        places.push_back(i);
      }
    }
    std::vector<char> got;
    std::vector<KnownHash> made;
    DuplicateScan progress;
    ScanEnd ended = ScanEnd::kDone;
    const bool watched = run_watching_signals(
        [&](const std::atomic<bool>& stop) {
          return hash_files(dir_fds, names, jobs, stop, &got, &made, &progress);
        },
        progress, &ended);
    for (int fd : open_fds)
      if (fd >= 0) close(fd);
    if (!watched) return FAILED;
    if (ended == ScanEnd::kOutOfMemory) return PyErr_NoMemory();
    for (std::size_t j = 0; j < places.size(); ++j) {
      recorded[places[j]] = got[j];
      records[places[j]] = made[j];
    }
  }

  Ref result = record_list(held, recorded, records);
  if (!result) return FAILED;
  return result.release();
}

namespace {

// The entries of a directory, none where it cannot be read.
std::size_t count_entries(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return 0;
  std::size_t count = 0;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

}  // namespace

// write_hashes(data_dir, records)
struct WriteHashesArgs {
  PyObject* data_dir;
  PyObject* records;
};
const ParamDef kWriteHashesParams[] = {
    {"data_dir", ParamKind::kPositional, nullptr, offsetof(WriteHashesArgs, data_dir), read_object},
    {"records", ParamKind::kPositional, nullptr, offsetof(WriteHashesArgs, records), read_object},
};

const int kWriteHashesLine = __LINE__;
PyObject* write_hashes(const WriteHashesArgs& args) {
  PyObject* data_dir = args.data_dir;
  // The records, checked whole before the directory is touched.
  Ref records(PySequence_Tuple(args.records));
  if (!records) return FAILED;
  KnownHashes given;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(records.get()); ++i) {
    PyObject* record = PyTuple_GET_ITEM(records.get(), i);
    std::string name;
    KnownHash hash;
    if (!parse_record(record, &name, &hash)) {
      if (PyErr_Occurred()) return FAILED;
      fail_with_repr(PyExc_ValueError, "not a record of hash_images: %s", record);
      return FAILED;
    }
    given[name] = hash;
  }

  Ref txt_dir = join_path({data_dir, k.image_sets, k.main_dir});
  if (!txt_dir) return FAILED;
  OutputDirectory output_dir;
  if (!make_and_acquire(txt_dir.get(), &output_dir)) return FAILED;
  // What the cache holds already stays, unless a record replaces it.
  // The cache describes the images' files: one larger than their records
  // can be is none, and is replaced.
  Ref image_dir = join_path({data_dir, k.dataset, k.jpeg_images});
  if (!image_dir) return FAILED;
  Ref image_dir_bytes(compat::path_to_fs_bytes(image_dir.get()));
  if (!image_dir_bytes) return FAILED;
  const std::size_t describable =
      given.size() + count_entries(PyBytes_AS_STRING(image_dir_bytes.get()));
  KnownHashes known;
  read_known_hashes(output_dir.fd(), describable, &known);
  for (auto& entry : given) known[entry.first] = entry.second;
  std::vector<const KnownHashes::value_type*> sorted;
  for (const auto& entry : known) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const KnownHashes::value_type* a, const KnownHashes::value_type* b) {
              return a->first < b->first;
            });

  // Something that is no file of the tool's in the cache's place is left.
  if (!cache_place_is_free(output_dir.fd())) {
    fail_with_errno_message(EEXIST, "the place of the hash cache holds no regular file",
                            txt_dir.get());
    return FAILED;
  }
  OutputFiles outputs(output_dir);
  Ref hashes_path = join_path({txt_dir.get(), k.hashes_name});
  if (!hashes_path) return FAILED;
  PyObject* file = nullptr;
  if (!outputs.open(hashes_path.get(), kOutputNames[kHashesFile], false, &file, true))
    return FAILED;
  const bool written = write_hash_cache(
      file, sorted.size(), [&](std::size_t at, std::string* name, const KnownHash** hash) {
        *name = sorted[at]->first;
        *hash = &sorted[at]->second;
        return true;
      });
  if (!written) return FAILED;
  if (!outputs.commit(false)) return FAILED;
  outputs.finish();
  return unsigned_number(given.size()).release();
}

extern const FunctionDef kHashImages = {"hash_images",          kHashParams,
                                        std::size(kHashParams), run_body<HashArgs, hash_images>,
                                        kHashImagesLine,        true};
extern const FunctionDef kWriteHashes = {"write_hashes",
                                         kWriteHashesParams,
                                         std::size(kWriteHashesParams),
                                         run_body<WriteHashesArgs, write_hashes>,
                                         kWriteHashesLine,
                                         true};

}  // namespace splitmaker
