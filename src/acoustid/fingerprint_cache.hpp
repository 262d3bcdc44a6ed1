#pragma once
// The per-library fingerprint cache, <libraryRoot>/_data/fingerprints.json: fingerprints computed once,
// keyed by the audio file's absolute path, so a later duplicate check need not decode the file again.
//
// The file is two-space indented JSON with snake_case keys and can grow to hundreds of megabytes, so it
// is read and written streaming, never as one document tree.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/reader.hpp"

namespace audiary::acoustid {

// One cached fingerprint. Members are written in this order.
struct FingerprintData {
  std::string abs_path;                    // the key, as the caller gave it (valid UTF-8)
  std::string acoust_id;                   // 16 lower-case hex digits
  std::vector<std::uint32_t> fingerprint;  // codes in frame order
  double duration = 0.0;                   // seconds, as the caller gave it
  // The content hash of the file when the fingerprint was made, empty when unknown. Lets a reader
  // tell that the file under `abs_path` has changed since; files that lack it read as empty.
  std::string file_hash;
};

// The whole file.
struct FingerprintCache {
  std::uint32_t version = 1;       // an existing file's version is carried over unchanged
  std::uint64_t last_updated = 0;  // milliseconds since the Unix epoch of the last save
  std::vector<FingerprintData> fingerprints;
};

using FingerprintMap = std::unordered_map<std::string, FingerprintData>;

// <root>/_data/fingerprints.json
std::filesystem::path fingerprint_cache_path(const std::filesystem::path& library_root);

// Reads the cache into a map from abs_path to entry; a path listed twice keeps its later entry. Never
// fails: a missing, unreadable or malformed file gives an empty map. Prints "已加载 {} 个声纹指纹数据"
// when it has read the file.
FingerprintMap load_fingerprint_cache(const std::filesystem::path& library_root);

// Reads the cache entry by entry, in file order, handing each to `fn`, which may move from it: only
// the entries being read are held, so a caller keeps just what it needs of a file of any size. The
// entries are parsed in parallel on the process-wide pool; `fn` is called by one thread at a time,
// not always the caller's. Answers
// the number of entries read, or a text when the file is missing, unreadable or malformed; entries
// handed out before a fault was found are then to be dropped. Prints nothing.
std::expected<std::size_t, std::string> for_each_fingerprint_entry(const std::filesystem::path& library_root,
                                                                   const std::function<void(FingerprintData&)>& fn);

// Merges `entries` into the file by abs_path (an entry whose path is there replaces it in place, the
// others are appended in order) and rewrites the file atomically; answers the number appended. An
// empty list answers 0 without touching the file. The read-merge-write runs under the file's
// in-process lock, so concurrent saves of one library keep each other's entries.
// A file that exists but cannot be read fails the save with "read fingerprint cache failed: {}"; one
// that cannot be parsed is first moved aside as fingerprints.json.corrupt-<epoch ms> and a fresh cache
// is started. A write failure answers the system's text and leaves the old file as it was. The _data
// folder is not created. Prints "已保存 {} 个新声纹指纹到 {}，总计 {} 个" on success.
std::expected<std::size_t, std::string> save_fingerprint_cache(const std::filesystem::path& library_root,
                                                               std::span<const FingerprintData> entries);

// The strict record readers ("struct FingerprintCache", "struct FingerprintData"): object form with
// members in any order or array form with the members in order; unknown keys skipped. `file_hash` is
// optional and exists only in the object form.
json::Result<FingerprintData> read_fingerprint_data(json::Reader& r);
json::Result<FingerprintCache> read_fingerprint_cache(json::Reader& r);

// Writes the file's exact layout, handing the text out in chunks. Fails with the writer's message
// (a text that is not UTF-8) or with the first error `out` reports.
std::expected<void, std::string> write_fingerprint_cache(
    const FingerprintCache& cache, const std::function<std::expected<void, std::string>(std::string_view)>& out);

}  // namespace audiary::acoustid
