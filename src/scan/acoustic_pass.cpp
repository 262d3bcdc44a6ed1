// The acoustic pass: acoustic fingerprints of the records that still lack an acoustic id.
#include <fmt/format.h>

#include <exception>

#include "acoustid/fingerprint.hpp"
#include "common/clock.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "library_records/content_hash.hpp"
#include "scan/scan.hpp"

namespace audiary::scan {

using records::TrackV2;

namespace scan_testing {
std::int64_t (*monotonic_ms)() = &clock::monotonic_ms;
}  // namespace scan_testing

namespace {

void send(const AcousticPassContext& ctx, const std::string& path_text, std::uint64_t current,
          std::string message) {
  if (ctx.window == nullptr) return;
  ScanDetailProgress p{ScanPhase::Acoustid, current, ctx.total, path_text, std::move(message)};
  std::string payload = scan_progress_payload(p, scan_timestamp_ms());
  if (!payload.empty()) ctx.window->emit(kScanProgressEvent, std::move(payload));
}

void record_failure(const std::string& path_text, std::string_view error, AcousticPassContext& ctx,
                    bool& counted) {
  log_line(fmt::format("声纹计算失败 {}: {}", text::escape_control_chars(path_text), error));
  std::lock_guard<std::mutex> l(ctx.failures_mutex);
  ctx.failures.push_back({path_text, fmt::format("acoustid: {}", error)});
  counted = true;
  const std::uint64_t current = ctx.base + ctx.progress.fetch_add(1) + 1;
  // Sent under the failure list's lock, so failure events go out one at a time.
  send(ctx, path_text, current, fmt::format("计算声纹 {}/{} (失败)", current, ctx.total));
}

void fail_after_exception(const AcoustidTask& task, const char* what, AcousticPassContext& ctx,
                          bool& counted) noexcept {
  if (counted) return;
  try {
    record_failure(text::path_to_text(task.path), what, ctx, counted);
  } catch (...) {
    if (!counted) ctx.progress.fetch_add(1);  // every task counts once, whatever happens
  }
}

// At most one checkpoint in any five seconds; the clock's lock is dropped before the map's is taken.
void maybe_checkpoint(AcousticPassContext& ctx) {
  {
    std::lock_guard<std::mutex> l(ctx.clock_mutex);
    const std::int64_t now = scan_testing::monotonic_ms();
    if ((now - ctx.last_checkpoint_ms) / 1000 <= 4) return;
    ctx.last_checkpoint_ms = now;
  }
  std::lock_guard<std::mutex> l(ctx.map_mutex);
  save_scan_checkpoint(ctx.map, ctx.root, ctx.library);
}

}  // namespace

void scan_acoustid_worker(const AcoustidTask& task, AcousticPassContext& ctx) noexcept {
  bool counted = false;
  try {
    const std::string path_text = text::path_to_text(task.path);
    auto fp = acoustid::compute_acoustic_fingerprint(task.path);
    if (!fp) {
      record_failure(path_text, fp.error(), ctx, counted);
      return;
    }
    {
      std::lock_guard<std::mutex> l(ctx.map_mutex);
      // A record that left the map meanwhile gets nothing; the fingerprint is dropped.
      ctx.map.update(task.rel_path, [&](TrackV2& t) {
        t.rel_path = task.rel_path;
        t.file_hash = task.file_hash;
        t.acoust_id = std::move(fp->acoust_id);
        t.duration = fp->duration;
        t.bitrate = fp->bitrate;
        t.source = "scanned";
        t.version = 2;
        t.fingerprint = std::move(fp->fingerprint);
      });
    }
    counted = true;
    const std::uint64_t current = ctx.base + ctx.progress.fetch_add(1) + 1;
    send(ctx, path_text, current, fmt::format("计算声纹 {}/{}", current, ctx.total));
    maybe_checkpoint(ctx);
  } catch (const std::exception& e) {
    fail_after_exception(task, e.what(), ctx, counted);
  } catch (...) {
    fail_after_exception(task, "unknown error", ctx, counted);
  }
}

}  // namespace audiary::scan
