// The page's scan command: library root, scan, final write of library.json, scan_complete, reply;
// and whether a scan of the stored root is running.
#include <algorithm>

#include "common/fs.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "main/library_root.hpp"
#include "scan/scan.hpp"

namespace audiary::scan {

using records::write_track_v2_json;

namespace {

// A scan of `root` counts as running in the application state for as long as this lives.
class RunningScan {
 public:
  RunningScan(main::AppState& state, std::filesystem::path root) : state_(state), root_(std::move(root)) {
    if (auto scans = state_.running_scans.lock()) (*scans)->push_back(root_);
  }
  RunningScan(const RunningScan&) = delete;
  RunningScan& operator=(const RunningScan&) = delete;
  ~RunningScan() {
    auto scans = state_.running_scans.lock();
    if (!scans) return;
    auto& roots = **scans;
    if (auto it = std::ranges::find(roots, root_); it != roots.end()) roots.erase(it);
  }

 private:
  main::AppState& state_;
  std::filesystem::path root_;
};

// The counts that both the completion event and the reply carry, up to the `failed` member's key.
void write_counts(json::Writer& w, const ScanOutcome& o) {
  w.key("totalFound");
  w.u64(o.total_found);
  w.key("added");
  w.u64(o.added);
  w.key("modified");
  w.u64(o.modified);
  w.key("removed");
  w.u64(o.removed);
  w.key("failed");
}

std::string summary_payload(const ScanOutcome& o) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_counts(w, o);
  w.u64(o.failures.size());
  w.end_object();
  return out;
}

main::CommandResult result_json(ScanOutcome& o, const std::string& root_name) {
  // The tracks' compact form is their value form, member for member. The text of the final write
  // becomes the reply in place: a fresh buffer the size of the library costs a page fault per page.
  std::string out = std::move(o.tracks_json);
  if (out.empty()) {
    out += '[';
    for (std::size_t i = 0; i < o.tracks.size(); ++i) {
      if (i != 0) out += ',';
      if (auto s = write_track_v2_json(o.tracks[i], out); !s) return std::unexpected(s.error());
    }
    out += ']';
  }
  out.insert(0, "{\"tracks\":");

  // The members after `tracks`, written as an object of their own and joined on.
  std::string rest;
  json::Writer w(rest);
  w.begin_object();
  w.key("rootName");
  w.string(root_name);
  write_counts(w, o);
  w.begin_array();
  for (const auto& f : o.failures) {
    w.begin_array();
    w.string(f.path);
    w.string(f.message);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  if (!w.ok()) return std::unexpected(w.error());
  rest[0] = ',';
  out += rest;
  return out;
}

}  // namespace

std::string scan_root_name(std::string_view root) {
  // The last component that is neither empty (a trailing separator) nor ".".
  std::string_view last;
  std::size_t i = 0;
  while (i <= root.size()) {
    std::size_t end = root.find('/', i);
    if (end == std::string_view::npos) end = root.size();
    std::string_view part = root.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last.empty() || last == ".." || !text::is_valid_utf8(last)) return "Library";
  return std::string(last);
}

main::CommandResult scan_library_v2_command(main::AppState& state, std::string_view library_root,
                                            const host::AppHandle& window) {
  if (auto s = main::set_library_root(state, library_root); !s) return std::unexpected(std::move(s.error()));
  // Stored in its canonical form, as the stored root it is compared with.
  std::optional<RunningScan> running;
  if (auto canonical = fs::canonicalize(std::filesystem::path{std::string(library_root)}))
    running.emplace(state, std::move(*canonical));
  const std::string root_name = scan_root_name(library_root);

  auto scanned = scan_library(library_root, &window);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  ScanOutcome& outcome = *scanned;

  // The scan's last checkpoint is the sorted list with its time, the file this command leaves: it is
  // not written twice. A failed write counts with the files that failed; a scan whose result was not
  // stored is no success, and the page shows its reason as the scan's failure.
  if (outcome.final_write_failure) outcome.failures.push_back(*outcome.final_write_failure);

  window.emit(kScanCompleteEvent, summary_payload(outcome));
  if (outcome.final_write_failure) return std::unexpected(outcome.final_write_failure->message);
  return result_json(outcome, root_name);
}

std::expected<bool, std::string> stored_root_scan_running(main::AppState& state) {
  auto root = main::library_root_copy(state);
  if (!root) {
    if (root.error() == main::kRootNotSet) return false;
    return std::unexpected(std::move(root.error()));
  }
  auto scans = state.running_scans.lock();
  if (!scans) return std::unexpected(std::move(scans.error()));
  return std::ranges::find(**scans, *root) != (*scans)->end();
}

}  // namespace audiary::scan
