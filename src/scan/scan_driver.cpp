// The scan driver: load, walk, classification, the two passes, removal, final checkpoint and sort.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "common/fs.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "scan/scan.hpp"

namespace audiary::scan {

using records::clone_track;
using records::library_cache_file;
using records::TrackV2;

namespace {

namespace stdfs = std::filesystem;

// The map from the file as the library file's owner holds it (its journal applied), read as the
// scan's hold on the file begins.
TrackMap load_track_map(std::string_view root, std::optional<library_store::LibraryScan>& library) {
  TrackMap map;
  const auto path = library_cache_file(root);
  std::optional<std::vector<TrackV2>> tracks;
  library.emplace(std::filesystem::path(std::string(root)), [&](const library_store::LibraryFileView& v) {
    using Kind = library_store::LibraryFileView::Kind;
    if (v.kind == Kind::missing) {
      log_line("[DEBUG] cache file not found");
      return;
    }
    log_line(fmt::format("[DEBUG] 发现缓存文件: {}", text::escape_control_chars(path.native())));
    // Only the version-2 form: a version-1 file counts as no cache and the first checkpoint replaces it.
    if (v.kind == Kind::read_failed) {
      log_line("[ERROR] 缓存读取失败");
    } else if (v.kind == Kind::not_v2) {
      log_line("[ERROR] 缓存解析失败");
    } else {
      // The records alone: the scan writes no acoustIndex, so the duplicate check's is not copied.
      tracks = v.cache.tracks;
    }
  });
  if (!tracks) return map;
  std::size_t with_id = 0;
  for (const auto& t : *tracks) with_id += t.acoust_id.empty() ? 0 : 1;
  log_line(fmt::format("[DEBUG] 加载缓存: {} 个文件({} 有声纹, {} 无声纹)", tracks->size(), with_id,
                       tracks->size() - with_id));
  map.load(std::move(*tracks));
  return map;
}

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Records below a folder the walk could not read are kept: their files did not vanish, and their
// fingerprints took long to compute.
bool under_unreadable(const std::string& rel, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (p.empty() || rel == p) return true;
    if (rel.size() > p.size() && rel.starts_with(p) && rel[p.size()] == '/') return true;
  }
  return false;
}

std::uint64_t count(const std::atomic<std::uint64_t>& a) { return a.load(); }

}  // namespace

std::expected<ScanOutcome, std::string> scan_library(std::string_view root_text, const host::AppHandle* window) {
  const stdfs::path root{std::string(root_text)};
  // Links followed; a text holding NUL names no folder.
  if (!fs::is_directory(root)) return std::unexpected(std::string(kRootNotDirectory));
  const std::uint64_t threads = pool_thread_count();

  emit_scan_progress(window, {ScanPhase::Start, 0, 0, std::nullopt, "开始扫描..."});
  // From the read of the file to the last write, what the commands change meanwhile is kept for the
  // scan's writes.
  std::optional<library_store::LibraryScan> library;
  TrackMap map = load_track_map(root_text, library);
  emit_scan_progress(window, {ScanPhase::Listing, 0, 0, std::nullopt, "正在扫描目录..."});

  WalkResult walk = collect_audio_files(root);
  std::vector<std::string> unreadable;
  for (const auto& e : walk.errors) {
    log_line(fmt::format("[ERROR] cannot read {}: {}", text::escape_control_chars(e.path.native()), e.message));
    unreadable.push_back(relative_path(root, e.path));
  }
  const std::uint64_t n_found = walk.files.size();
  emit_scan_progress(window, {ScanPhase::Listing, n_found, n_found, std::nullopt,
                              fmt::format("Found {} audio files", n_found)});

  // `seen` keeps each found file's place in the walk, and so its native path: the acoustic pass opens
  // files by it, never by the lossy text of a record. Names that differ only in bytes that are not
  // UTF-8 give one relPath; the path whose native bytes sort first keeps the record, so it does not
  // swing between two files from scan to scan, and each other one is listed as failed. The index
  // holds positions in `rels`, whose texts therefore stay where they are until the scan ends.
  const std::size_t n_walked = walk.files.size();
  std::vector<std::string> rels;
  rels.reserve(n_walked);
  std::vector<std::uint32_t> rel_hashes;
  rel_hashes.reserve(n_walked);
  const auto rel_of = [&rels](std::size_t p) -> const std::string& { return rels[p]; };
  KeyIndex seen;
  seen.reset(n_walked);
  bool shared_rel = false;
  for (std::size_t i = 0; i < n_walked; ++i) {
    rels.push_back(relative_path(root, walk.files[i]));
    const std::uint32_t h = KeyIndex::hash(rels.back());
    rel_hashes.push_back(h);
    const std::size_t first = seen.find(rels.back(), h, rel_of);
    if (first == KeyIndex::npos) {
      seen.put(rels.back(), h, i, rel_of);
    } else {
      shared_rel = true;
      if (walk.files[i].native() < walk.files[first].native()) seen.put(rels.back(), h, i, rel_of);
    }
  }
  const auto keeps_record = [&](std::size_t i) {
    return !shared_rel || seen.find(rels[i], rel_hashes[i], rel_of) == i;
  };
  const auto walked_index = [&](const std::string& rel) { return seen.find(rel, KeyIndex::hash(rel), rel_of); };

  // The size and time of every file, in one run of system calls, so that the look-ups below do not
  // push the file system's own data out of the processor's caches between them.
  struct FileStat {
    bool ok = false;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
  };
  std::vector<FileStat> stats(n_walked);
  for (std::size_t i = 0; i < n_walked; ++i) {
    if (!keeps_record(i)) continue;
    if (auto st = fs::stat_path(walk.files[i]))
      stats[i] = {true, static_cast<std::uint64_t>(st->st_size), mtime_ms(*st)};
  }

  // Classification, in walk order. `listed` counts the records that a found file keeps, so that the
  // removal below knows without a look-up per record whether any record lost its file.
  std::vector<ScanFailure> collisions;
  std::vector<FingerprintTask> f_tasks;
  std::vector<AcoustidTask> a_tasks;
  std::unordered_set<std::string> queued;
  const std::size_t records_before = map.size();
  std::size_t listed = 0;
  bool sweep = false;
  for (std::size_t i = 0; i < n_walked; ++i) {
    const stdfs::path& path = walk.files[i];
    const std::string& rel = rels[i];
    if (!keeps_record(i)) {
      collisions.push_back({text::path_to_text(path), std::string(kNameCollision)});
      continue;
    }
    const TrackV2* cached = map.find(rel);
    if (cached != nullptr) ++listed;
    const FileStat& st = stats[i];
    if (!st.ok) {
      // Counted and seen; its record stays as it is, and the sweep may still queue it.
      if (cached != nullptr && cached->acoust_id.empty()) sweep = true;
      continue;
    }
    if (cached == nullptr || cached->size != st.size || cached->last_modified != st.modified) {
      f_tasks.push_back({path, rel, st.modified, st.size});
      continue;
    }
    // Unchanged. A library folder that was moved or renamed still has its records: they learn the
    // path the files have now, or every track would point where nothing can be played. (A record's
    // text equal to the native path means the path is valid UTF-8, so its text is that path.)
    if (cached->abs_path != path.native()) {
      std::string path_text = text::path_to_text(path);
      if (cached->abs_path != path_text) map.update(rel, [&](TrackV2& t) { t.abs_path = std::move(path_text); });
    }
    if (!cached->acoust_id.empty()) continue;
    if (const TrackV2* donor = map.donor(cached->file_hash)) {
      TrackV2 adopted = clone_track(*cached);
      adopted.acoust_id = donor->acoust_id;
      adopted.fingerprint = donor->fingerprint;
      adopted.duration = donor->duration;
      adopted.bitrate = donor->bitrate;
      map.put(rel, std::move(adopted));
      continue;
    }
    queued.insert(rel);
    a_tasks.push_back({path, rel, cached->file_hash});
  }
  log_line(fmt::format("[DEBUG] Classification: {} need fingerprint, {} need acoustid", f_tasks.size(),
                       a_tasks.size()));

  ScanOutcome outcome;
  outcome.total_found = n_found;

  // Content pass.
  const std::uint64_t n_f = f_tasks.size();
  emit_scan_progress(window, {ScanPhase::Fingerprint, 0, n_f, std::nullopt,
                              n_f > 0 ? fmt::format("需要计算指纹 {} 文件(使用 {} 线程)", n_f, threads)
                                      : std::string("所有文件指纹已存在")});
  {
    auto ctx = std::make_unique<ContentPassContext>();
    ctx->map = std::move(map);
    ctx->window = window;
    ctx->total = n_f;
    parallel_for_each(f_tasks.size(), [&](std::size_t i) { scan_fingerprint_worker(f_tasks[i], *ctx); });
    map = std::move(ctx->map);
    outcome.failures = std::move(collisions);
    for (auto& f : ctx->failures) outcome.failures.push_back(std::move(f));
    outcome.added = count(ctx->added);
    outcome.modified = count(ctx->modified);
  }

  // Sweep: records the content pass made or replaced without a donor, and those of files that could
  // not be looked at. Only files the walk found are queued; a record of a vanished file would only
  // fail and then be removed anyway.
  if (n_f > 0 || sweep) {
    for (const auto& [rel, t] : map) {
      if (!t.acoust_id.empty() || queued.contains(rel)) continue;
      const std::size_t found = walked_index(rel);
      if (found == KeyIndex::npos) continue;
      queued.insert(rel);
      a_tasks.push_back({walk.files[found], rel, t.file_hash});
    }
  }

  emit_scan_progress(window, {ScanPhase::Fingerprint, n_f, n_f, std::nullopt,
                              fmt::format("指纹计算完成 {}/{}", n_f, n_f)});
  if (n_f > 0) save_scan_checkpoint(map, root_text, &*library);

  // Acoustic pass. Every task is a found file, so nA never exceeds N.
  const std::uint64_t n_a = a_tasks.size();
  const std::uint64_t base = n_found >= n_a ? n_found - n_a : 0;
  emit_scan_progress(window, {ScanPhase::Acoustid, base, n_found, std::nullopt,
                              n_a > 0 ? fmt::format("需要计算 {} 个声纹(使用 {} 线程)", n_a, threads)
                                      : std::string("无需计算声纹")});
  {
    auto ctx = std::make_unique<AcousticPassContext>();
    ctx->map = std::move(map);
    ctx->base = base;
    ctx->window = window;
    ctx->total = n_found;
    ctx->root = std::string(root_text);
    ctx->library = &*library;
    ctx->last_checkpoint_ms = scan_testing::monotonic_ms();
    parallel_for_each(a_tasks.size(), [&](std::size_t i) { scan_acoustid_worker(a_tasks[i], *ctx); });
    map = std::move(ctx->map);
    for (auto& f : ctx->failures) outcome.failures.push_back(std::move(f));
  }
  emit_scan_progress(window, {ScanPhase::Acoustid, n_found, n_found, std::nullopt,
                              fmt::format("声纹计算完成 {}/{}", n_found, n_found)});

  // Removal of records whose files were not found. The passes add records only under found paths
  // (`added` of them under new ones) and remove none, so the records without a file are the ones
  // the classification did not count.
  std::vector<std::string> gone;
  if (map.size() != listed + outcome.added || records_before != listed) {
    for (const auto& [rel, t] : map) {
      if (walked_index(rel) == KeyIndex::npos && !under_unreadable(rel, unreadable)) gone.push_back(rel);
    }
  }
  for (const auto& rel : gone) map.erase(rel);
  outcome.removed = gone.size();

  outcome.tracks = map.take_all_sorted();

  // The last checkpoint is the sorted list itself, which the scan command keeps as the final file.
  if (auto written = save_final_scan_checkpoint(outcome.tracks, root_text, &*library)) {
    outcome.tracks_json = std::move(*written);
  } else {
    outcome.final_write_failure = ScanFailure{text::path_to_text(library_cache_file(root_text)), written.error()};
  }
  const std::uint64_t m = outcome.tracks.size();
  std::string summary = fmt::format("Added {} tracks, modified {}, removed {}", outcome.added,
                                    outcome.modified, outcome.removed);
  // Whoever follows only the records (a page loaded again during the scan) learns it too.
  if (outcome.final_write_failure) summary += "; not saved: " + outcome.final_write_failure->message;
  emit_scan_progress(window, {ScanPhase::Complete, m, m, std::nullopt, std::move(summary)});
  return outcome;
}

}  // namespace audiary::scan
