// The content pass: content hash, track id and tags of new and changed files.
#include <fmt/format.h>

#include <exception>

#include "common/text.hpp"
#include "library_records/content_hash.hpp"
#include "scan/scan.hpp"
#include "scan/scan_paths.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::scan {

using records::compute_file_hash;
using records::compute_track_id;
using records::TrackV2;

namespace {

void record_failure(const std::string& path_text, std::string_view error, ContentPassContext& ctx,
                    bool& counted) {
  std::lock_guard<std::mutex> l(ctx.failures_mutex);
  ctx.failures.push_back({path_text, fmt::format("fingerprint: {}", error)});
  counted = true;
  const std::uint64_t i = ctx.progress.fetch_add(1) + 1;
  if (ctx.window == nullptr) return;
  // Sent under the failure list's lock, so failure events go out one at a time.
  ScanDetailProgress p{ScanPhase::Fingerprint, i, ctx.total, path_text,
                       fmt::format("计算指纹 {}/{} (失败)", i, ctx.total)};
  std::string payload = scan_progress_payload(p, std::nullopt);
  if (!payload.empty()) ctx.window->emit(kScanProgressEvent, std::move(payload));
}

// True when the cached record under the task's key has this content and an acoustic id: it then
// only learns the file's new path, size and time. Otherwise the worker makes the record anew, keeping
// only its id. Not the commands' rule for an entry read again (library_edit::take_file_content): the
// scan is the record's maker (its format, source and version are the scan's), it lends acoustic data
// by content across the whole map, which a single entry's change cannot see, and it reads no tags
// of a file whose content it already holds.
bool refresh_if_same_content(const FingerprintTask& task, const std::string& hash, const std::string& path_text,
                             ContentPassContext& ctx) {
  std::lock_guard<std::mutex> l(ctx.map_mutex);
  const TrackV2* cached = ctx.map.find(task.rel_path);
  if (cached == nullptr || cached->file_hash != hash || cached->acoust_id.empty()) return false;
  ctx.map.update(task.rel_path, [&](TrackV2& t) {
    t.abs_path = path_text;
    t.size = task.size;
    t.last_modified = task.last_modified;
  });
  return true;
}

// The id of a record for a file the library did not hold: the digest of its path, unless another
// track kept that id when it was renamed or moved away from this path (a new file there must not show
// that track's user tags); then the digest of the path and a counter, the first id that no track
// holds. Later scans keep whatever id the record got. Under the map's lock.
std::string new_track_id(const std::string& rel, ContentPassContext& ctx) {
  if (!ctx.ids_gathered) {
    ctx.ids.reserve(ctx.map.size());
    for (const auto& [r, t] : ctx.map) ctx.ids.insert(t.id);
    ctx.ids_gathered = true;
  }
  std::string id = compute_track_id(rel);
  for (std::uint64_t k = 1; ctx.ids.contains(id); ++k) {
    // A NUL is in no path, so no other path's digest is made of the same bytes.
    std::string salted = rel;
    salted += '\0';
    salted += std::to_string(k);
    id = compute_track_id(salted);
  }
  ctx.ids.insert(id);
  return id;
}

void fail_after_exception(const FingerprintTask& task, const char* what, ContentPassContext& ctx,
                          bool& counted) noexcept {
  if (counted) return;
  try {
    record_failure(text::path_to_text(task.path), what, ctx, counted);
  } catch (...) {
    if (!counted) ctx.progress.fetch_add(1);  // every task counts once, whatever happens
  }
}

}  // namespace

void scan_fingerprint_worker(const FingerprintTask& task, ContentPassContext& ctx) noexcept {
  bool counted = false;
  std::string path_text;
  try {
    path_text = text::path_to_text(task.path);
    const std::string name = display_name(task.path);

    auto hash = compute_file_hash(task.path);
    if (!hash) {
      record_failure(path_text, hash.error(), ctx, counted);
      return;
    }

    if (!refresh_if_same_content(task, *hash, path_text, ctx)) {
      // Tags are read with no lock held: one slow file must not stall every other worker.
      TrackTags tags = read_track_tags(task.path);
      TrackV2 t;
      t.name = name;
      t.rel_path = task.rel_path;
      t.abs_path = path_text;
      t.size = task.size;
      t.last_modified = task.last_modified;
      t.file_hash = *hash;
      t.format = lower_extension(task.path);
      t.title = std::move(tags.title);
      t.artist = std::move(tags.artist);
      t.album = std::move(tags.album);
      t.source = "scanned";
      t.version = 2;

      std::lock_guard<std::mutex> l(ctx.map_mutex);
      // A file read again keeps its track's id: the user's tags live under it.
      if (const TrackV2* old = ctx.map.find(task.rel_path))
        t.id = old->id;
      else
        t.id = new_track_id(task.rel_path, ctx);
      // The donor is looked up under the same lock as the store: another worker may just have
      // replaced it.
      if (const TrackV2* donor = ctx.map.donor(t.file_hash)) {
        t.acoust_id = donor->acoust_id;
        t.fingerprint = donor->fingerprint;
        t.duration = donor->duration;
        t.bitrate = donor->bitrate;
      }
      const bool replaced = ctx.map.put(task.rel_path, std::move(t));
      (replaced ? ctx.modified : ctx.added).fetch_add(1);
    }
    counted = true;
    emit_fingerprint_progress(ctx.progress, ctx.total, path_text, name, ctx.window);
  } catch (const std::exception& e) {
    // An exception would cancel the whole pass; it costs this one file instead.
    fail_after_exception(task, e.what(), ctx, counted);
  } catch (...) {
    fail_after_exception(task, "unknown error", ctx, counted);
  }
}

}  // namespace audiary::scan
