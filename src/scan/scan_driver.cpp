// The scan driver: load, walk, classification, the two passes, removal, final checkpoint and sort.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "library_store/library_store.hpp"
#include "scan/library_cache.hpp"
#include "scan/scan.hpp"
#include "scan/scan_log.hpp"

namespace audiary::scan {

namespace {

namespace stdfs = std::filesystem;

// The map from the file as the library file's owner holds it (its journal applied), read as the
// scan's hold on the file begins.
TrackMap load_track_map(std::string_view root, std::optional<library_store::LibraryScan>& library) {
  TrackMap map;
  const auto path = library_cache_file(root);
  std::optional<LibraryCacheV2> cache;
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
      cache = v.cache;
    }
  });
  if (!cache) return map;
  std::size_t with_id = 0;
  for (const auto& t : cache->tracks) with_id += t.acoust_id.empty() ? 0 : 1;
  log_line(fmt::format("[DEBUG] 加载缓存: {} 个文件({} 有声纹, {} 无声纹)", cache->tracks.size(), with_id,
                       cache->tracks.size() - with_id));
  map.load(std::move(cache->tracks));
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
  // swing between two files from scan to scan, and each other one is listed as failed. `keeper`
  // points at each file's entry, so the classification needs no second look-up.
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(walk.files.size());
  std::vector<std::string> rels;
  rels.reserve(walk.files.size());
  std::vector<const std::size_t*> keeper;
  keeper.reserve(walk.files.size());
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const stdfs::path& path = walk.files[i];
    rels.push_back(relative_path(root, path));
    auto [it, inserted] = seen.try_emplace(rels.back(), i);
    if (!inserted && path.native() < walk.files[it->second].native()) it->second = i;
    keeper.push_back(&it->second);
  }
  std::vector<ScanFailure> collisions;

  // Classification, in walk order.
  std::vector<FingerprintTask> f_tasks;
  std::vector<AcoustidTask> a_tasks;
  std::unordered_set<std::string> queued;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const stdfs::path& path = walk.files[i];
    std::string& rel = rels[i];
    if (*keeper[i] != i) {
      collisions.push_back({text::path_to_text(path), std::string(kNameCollision)});
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;  // counted and seen; its record stays as it is
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t modified = mtime_ms(st);

    const TrackV2* cached = map.find(rel);
    if (cached == nullptr || cached->size != size || cached->last_modified != modified) {
      f_tasks.push_back({path, std::move(rel), modified, size});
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
    a_tasks.push_back({path, std::move(rel), cached->file_hash});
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

  // Sweep: records the content pass made or replaced without a donor. Only files the walk found are
  // queued; a record of a vanished file would only fail and then be removed anyway.
  for (const auto& [rel, t] : map) {
    if (!t.acoust_id.empty() || queued.contains(rel)) continue;
    auto found = seen.find(rel);
    if (found == seen.end()) continue;
    queued.insert(rel);
    a_tasks.push_back({walk.files[found->second], rel, t.file_hash});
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

  // Removal of records whose files were not found.
  std::vector<std::string> gone;
  for (const auto& [rel, t] : map) {
    if (!seen.contains(rel) && !under_unreadable(rel, unreadable)) gone.push_back(rel);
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
