#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log_line.hpp"
#include "common/memory.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "scan/scan.hpp"

namespace audiary::scan {

using records::estimated_track_json_length;
using records::TrackV2;
using records::write_track_v2_json;

namespace {

// The text of library.json (version 2, no acoustIndex) from the records that `each` hands to a
// visitor in their order (twice: first to size the text), with the records written where they lie:
// copying them first would copy every record's fingerprint codes each time. Answers the text and
// where its `tracks` array begins.
template <class Each>
std::expected<std::pair<std::string, std::size_t>, std::string> checkpoint_text(Each each) {
  // The envelope of write_library_cache_json.
  const std::int64_t now = clock::now_epoch_ms();
  // Sized from the records, so that the buffer never regrows (a copy and twice the pages at the end).
  std::size_t length = 64;
  each([&](const TrackV2& track) { length += estimated_track_json_length(track); });
  std::string text;
  text.reserve(length);
  // Written once, front to back, as write_library_cache_json writes its text.
  memory::advise_huge_pages(text.data(), text.capacity());
  text += "{\"version\":2,\"lastScan\":";
  records::compact::append_u64(text, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  text += ",\"tracks\":";
  const std::size_t tracks_at = text.size();
  text += '[';
  bool first = true;
  std::string error;
  each([&](const TrackV2& track) {
    if (!error.empty()) return;
    if (!first) text += ',';
    first = false;
    if (auto s = write_track_v2_json(track, text); !s) error = std::move(s.error());
  });
  if (!error.empty()) return std::unexpected("serialize failed: " + error);
  text += "]}";
  return std::pair(std::move(text), tracks_at);
}

// Replaces library.json by the text `make` builds from the commands' changes since the scan read the
// file (none without a hold on it). The text is built under the owner's lock, so that no command's
// change falls between the two.
template <class Make>
std::expected<std::pair<std::string, std::size_t>, std::string> write_checkpoint(
    std::string_view root, library_store::LibraryScan* library, Make make) {
  const std::filesystem::path root_path{std::string(root)};
  // Only the data folder is made, and only inside a root that is still there: recreating a missing
  // root would plant a stray cache where an unplugged disk was mounted.
  struct stat st;
  if (::stat(root_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)fs::open_folder_under(root_path, "_data", true);  // a failure shows up in the write
  }

  std::pair<std::string, std::size_t> out;
  auto write = [&](const library_store::EntryChanges& changes) -> std::expected<void, std::string> {
    auto text = make(changes);
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    if (auto s = library_store::write_library_json(root_path, out.first); !s)
      return std::unexpected("write failed: " + s.error());
    return {};
  };
  // The scan's map started from the file with its journal applied, so its write replaces both.
  const library_store::EntryChanges none;
  auto written = library != nullptr
                     ? library->replace(write)
                     : library_store::replace_library_file(root_path, [&] { return write(none); });
  if (!written) return std::unexpected(std::move(written.error()));
  return out;
}

void log_checkpoint(const std::expected<void, std::string>& written, std::size_t tracks) {
  if (written) {
    log_line(fmt::format("[DEBUG] checkpoint saved: {} tracks", tracks));
  } else {
    log_line(fmt::format("[ERROR] 缓存保存失败: {}", written.error()));
  }
}

}  // namespace

std::expected<void, std::string> write_scan_checkpoint(const TrackMap& map, std::string_view root,
                                                       library_store::LibraryScan* library) {
  auto written = write_checkpoint(root, library, [&](const library_store::EntryChanges& changes) {
    return checkpoint_text([&](auto&& write) {
      // The map's records at the paths the commands changed give way to the commands' entries.
      for (const auto& [rel, track] : map)
        if (!changes.covers(rel)) write(track);
      changes.each_entry(write);
    });
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

void save_scan_checkpoint(const TrackMap& map, std::string_view root, library_store::LibraryScan* library) {
  log_checkpoint(write_scan_checkpoint(map, root, library), map.size());
}

std::expected<std::string, std::string> save_final_scan_checkpoint(std::vector<TrackV2>& tracks,
                                                                   std::string_view root,
                                                                   library_store::LibraryScan* library) {
  auto written = write_checkpoint(root, library, [&](const library_store::EntryChanges& changes) {
    changes.apply_to_sorted(tracks);
    return checkpoint_text([&](auto&& write) {
      for (const auto& track : tracks) write(track);
    });
  });
  log_checkpoint(written ? std::expected<void, std::string>() : std::unexpected(written.error()), tracks.size());
  if (!written) return std::unexpected(std::move(written.error()));
  // The text minus the envelope is the compact `tracks` array.
  std::string& text = written->first;
  text.pop_back();
  text.erase(0, written->second);
  return std::move(text);
}

}  // namespace audiary::scan
