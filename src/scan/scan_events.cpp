/*
 * Turns scan progress into the JSON payload of the progress event and sends it to a window when
 * there is one. scan_progress_payload writes the phase, counts, optional path and message, and
 * adds a timestamp only when one is given. emit_scan_progress stamps each event with the wall
 * clock; emit_fingerprint_progress counts a finished file on a shared counter and sends its event
 * unstamped.
 */
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json/writer.hpp"
#include "scan/scan.hpp"

namespace audiary::scan {

std::string_view scan_phase_text(ScanPhase phase) {
  switch (phase) {
    case ScanPhase::Start:
      return "start";
    case ScanPhase::Listing:
      return "listing";
    case ScanPhase::Fingerprint:
      return "fingerprint";
    case ScanPhase::Acoustid:
      return "acoustid";
    case ScanPhase::Complete:
      return "complete";
  }
  // A value outside the listed phases falls back to "start".
  return "start";
}

std::uint64_t scan_timestamp_ms() {
  const std::int64_t now = clock::now_epoch_ms();
  // A clock before the epoch gives 0, as the field is unsigned.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::string scan_progress_payload(const ScanDetailProgress& p, std::optional<std::uint64_t> timestamp) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("phase");
  w.string(scan_phase_text(p.phase));
  w.key("current");
  w.u64(p.current);
  w.key("total");
  w.u64(p.total);
  w.key("path");
  w.optional_string(p.path);
  w.key("message");
  w.optional_string(p.message);
  if (timestamp) {
    w.key("timestamp");
    w.u64(*timestamp);
  }
  w.end_object();
  // An empty text marks a writer failure, and both senders then send nothing.
  if (!w.ok()) return {};
  return out;
}

void emit_scan_progress(const host::AppHandle* window, ScanDetailProgress progress) {
  if (window == nullptr) return;
  std::string payload = scan_progress_payload(progress, scan_timestamp_ms());
  if (!payload.empty()) window->emit(kScanProgressEvent, std::move(payload));
}

void emit_fingerprint_progress(std::atomic<std::uint64_t>& counter, std::uint64_t total,
                               std::string_view path_text, std::string_view display_name,
                               const host::AppHandle* window) {
  // The counter rises even without a window, so later events count right; fetch_add answers the
  // count before this file, so the first of three reads 1/3.
  const std::uint64_t i = counter.fetch_add(1) + 1;
  if (window == nullptr) return;
  ScanDetailProgress p{ScanPhase::Fingerprint, i, total, std::string(path_text),
                       fmt::format("计算指纹 {}/{}: {}", i, total, display_name)};
  std::string payload = scan_progress_payload(p, std::nullopt);
  if (!payload.empty()) window->emit(kScanProgressEvent, std::move(payload));
}

}  // namespace audiary::scan
