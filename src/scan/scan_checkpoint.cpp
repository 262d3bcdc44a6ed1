#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "scan/library_cache.hpp"
#include "scan/scan.hpp"
#include "scan/scan_log.hpp"

namespace audiary::scan {

std::filesystem::path library_cache_path(std::string_view root) {
  return std::filesystem::path(std::string(root)) / "_data" / "library.json";
}

std::expected<void, std::string> write_scan_checkpoint(const TrackMap& map, std::string_view root) {
  const std::filesystem::path root_path{std::string(root)};
  const auto path = library_cache_path(root);
  // Only the data folder is made, and only inside a root that is still there: recreating a missing
  // root would plant a stray cache where an unplugged disk was mounted.
  struct stat st;
  if (::stat(root_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ::mkdir(path.parent_path().c_str(), 0777);  // a failure shows up in the write
  }

  // The envelope of write_library_cache_json, with the records written where they lie: copying the
  // map first would copy every record's fingerprint codes each time.
  const std::int64_t now = clock::now_epoch_ms();
  std::string text;
  text.reserve(64 + map.size() * 400);
  text += "{\"version\":2,\"lastScan\":";
  compact::append_u64(text, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  text += ",\"tracks\":[";
  bool first = true;
  for (const auto& [rel, track] : map) {
    if (!first) text += ',';
    first = false;
    if (auto s = write_track_v2_json(track, text); !s) return std::unexpected("serialize failed: " + s.error());
  }
  text += "]}";

  auto lock = fs::lock_path(path);
  if (auto s = fs::write_file_atomic(path, text); !s) return std::unexpected("write failed: " + s.error());
  return {};
}

void save_scan_checkpoint(const TrackMap& map, std::string_view root) {
  if (auto s = write_scan_checkpoint(map, root); s) {
    log_line(fmt::format("[DEBUG] checkpoint saved: {} tracks", map.size()));
  } else {
    log_line(fmt::format("[ERROR] 缓存保存失败: {}", s.error()));
  }
}

}  // namespace audiary::scan
