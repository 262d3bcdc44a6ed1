/*
 * Each entry point finds the process's Owner for the root and runs exactly one Owner call under
 * its mutex, so calls on one library never overlap in this process. A LibraryScan puts its
 * EntryChanges into the owner's `scans` list for its whole life, so entry changes made meanwhile
 * are recorded for its `replace`. Only library_cache_of_view and check_entry_record touch no
 * owner.
 */
#include "library_store/library_store.hpp"

#include <mutex>

#include "library_store/fold_schedule.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/owner.hpp"

namespace audiary::library_store {

namespace stdfs = std::filesystem;
using records::LibraryCacheV2;
using records::TrackV2;

// `visit` runs while `o.m` is held, after view() has brought the files up to date.
void with_library_file(const stdfs::path& root, const std::function<void(const LibraryFileView&)>& visit) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  visit(o.view());
}

// The answered pointer points into `v`, so it is valid only while `v` is.
std::expected<const LibraryCacheV2*, std::string> library_cache_of_view(const LibraryFileView& v) {
  using Kind = LibraryFileView::Kind;
  switch (v.kind) {
    case Kind::missing:
      return nullptr;
    case Kind::read_failed:
      return std::unexpected("read library cache failed: " + v.read_error);
    case Kind::not_v2:
      // Not a version-2 cache: a version-1 form is migrated in memory.
      if (v.migrated) return &*v.migrated;
      return std::unexpected(std::string(records::kCacheUnreadable));
    case Kind::v2:
      return &v.cache;
  }
  return nullptr;
}

std::expected<EntryUpdate, std::string> update_library_entry(
    const stdfs::path& root, const std::string& rel_path, const stdfs::path& file,
    const std::function<void(TrackV2&)>& change,
    const std::function<std::expected<void, std::string>()>& act) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.update_entry(rel_path, file, change, act);
}

std::expected<void, std::string> check_entry_record(const std::string& rel_path, const TrackV2& entry) {
  // The file's identity takes at most 20 digits each.
  constexpr std::uint64_t kWidest = ~std::uint64_t{0};
  auto line = put_line(rel_path, entry, kWidest, kWidest);
  if (!line) return std::unexpected("serialize failed: " + line.error());
  // The same bound settle applies before it leaves a reread out as too large.
  if (line->size() > kMaxLineBytes + 1) return std::unexpected(std::string("write journal failed: record too large"));
  return {};
}

std::expected<std::size_t, std::string> drop_library_entries(const stdfs::path& root,
                                                             const std::vector<std::string>& rel_paths) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.drop(rel_paths);
}

std::expected<EntriesSettled, std::string> settle_library_entries(const stdfs::path& root,
                                                                  const std::vector<EntryReread>& rereads,
                                                                  const std::vector<std::string>& drops) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.settle(rereads, drops);
}

std::expected<void, std::string> rewrite_library_file(
    const stdfs::path& root, const std::function<std::expected<void, std::string>(LibraryCacheV2&)>& change) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.rewrite(change);
}

std::expected<void, std::string> replace_library_file(
    const stdfs::path& root, const std::function<std::expected<void, std::string>()>& write) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.replace(write, false);
}

struct LibraryScan::Session {
  Owner* owner;
  EntryChanges changes;
};

LibraryScan::LibraryScan(const stdfs::path& root, const std::function<void(const LibraryFileView&)>& visit)
    : session_(new Session{&owner_for(root), {}}) {
  Owner& o = *session_->owner;
  std::lock_guard g(o.m);
  visit(o.view());
  // Registered under the same lock as `visit`, so no change falls between the scan's read and its
  // recording.
  o.scans.push_back(&session_->changes);
}

LibraryScan::~LibraryScan() {
  Owner& o = *session_->owner;
  std::lock_guard g(o.m);
  // Taken out under the lock, so the owner never puts into a destroyed EntryChanges.
  std::erase(o.scans, &session_->changes);
}

std::expected<void, std::string> LibraryScan::replace(
    const std::function<std::expected<void, std::string>(const EntryChanges&)>& write) {
  Owner& o = *session_->owner;
  std::lock_guard g(o.m);
  // `true` asks the owner to move aside a library file name that is no regular file before `write`
  // runs.
  return o.replace([&] { return write(session_->changes); }, true);
}

std::expected<void, std::string> flush_library_file(const stdfs::path& root) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.flush();
}

namespace for_tests {

void set_quiet_ms(long ms) { library_store::set_quiet_ms(ms); }

void forget_all() { forget_all_owners(); }

}  // namespace for_tests

}  // namespace audiary::library_store
