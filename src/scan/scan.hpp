#pragma once
// The library scan: walk, classification against library.json, the content pass (content hash, track
// id, tags) and the acoustic pass (acoustic fingerprints) on the process-wide pool, checkpoints,
// progress events and the page's scan command.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "library_records/track.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "scan/key_index.hpp"
#include "scan/walk.hpp"

namespace audiary::library_store {
class LibraryScan;
}

namespace audiary::scan {

// ---- Track map -------------------------------------------------------------------------------

// Records keyed by relPath, with an index of the records that can lend their acoustic id to another
// file of the same content (same fileHash, non-empty acoustId). Iteration order is not defined.
//
// A loaded list stays where it is, indexed in place (an unchanged rescan neither copies a record nor
// a key, and hands the list back as it came); records put under other keys live beside it. The donor
// index is built at the first donor() and kept from then on. Not for concurrent use, const calls
// included: the scan's passes hold a lock around every call.
class TrackMap {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Extra = std::unordered_map<std::string, records::TrackV2, TextHash, std::equal_to<>>;

 public:
  TrackMap() = default;
  // A map moved from is empty.
  TrackMap(TrackMap&& o) noexcept { *this = std::move(o); }
  TrackMap& operator=(TrackMap&& o) noexcept;

  const records::TrackV2* find(std::string_view rel) const;
  bool contains(std::string_view rel) const { return find(rel) != nullptr; }
  // Stores `track` under `rel`, replacing what was there; true when it replaced a record.
  bool put(const std::string& rel, records::TrackV2 track);
  // Puts every record under its own relPath, in order (of two with one relPath the later stays).
  // A list already sorted by relPath (as library.json is written) is remembered, so that
  // take_all_sorted need not sort it again.
  void load(std::vector<records::TrackV2> tracks);
  // Takes the record out (for an update that is then put back).
  std::optional<records::TrackV2> take(const std::string& rel);
  bool erase(const std::string& rel);
  // Changes the record under `rel` in place through `change(records::TrackV2&)`; false when there is none. A
  // change of its relPath leaves it under `rel`, but it may then live elsewhere: a pointer that find
  // gave before no longer holds.
  template <class F>
  bool update(const std::string& rel, F&& change) {
    records::TrackV2* t = find_mutable(rel);
    if (t == nullptr) return false;
    unindex(rel, *t);
    change(*t);
    if (t->rel_path != rel) t = rehome(rel, t);
    index(rel, *t);
    return true;
  }
  // A record with this fileHash and a non-empty acoustId, if there is one.
  const records::TrackV2* donor(const std::string& file_hash) const;

  std::size_t size() const { return loaded_live_ + extra_.size(); }
  bool empty() const { return size() == 0; }

  // Every record and the key it is stored under.
  class const_iterator {
   public:
    std::pair<const std::string&, const records::TrackV2&> operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator& o) const { return pos_ == o.pos_ && extra_ == o.extra_; }

   private:
    friend class TrackMap;
    const_iterator(const TrackMap* map, std::size_t pos, Extra::const_iterator extra)
        : map_(map), pos_(pos), extra_(extra) {}
    void skip_gone();
    const TrackMap* map_;
    std::size_t pos_;  // in the loaded list; its size once past it
    Extra::const_iterator extra_;
  };
  const_iterator begin() const;
  const_iterator end() const;

  // Moves every record out, sorted by the bytes of relPath (a text that is a prefix of another
  // first); the map is empty afterwards.
  std::vector<records::TrackV2> take_all_sorted();

 private:
  records::TrackV2* find_mutable(std::string_view rel);
  // The place of a record in the loaded list; KeyIndex::npos for one put beside it.
  std::size_t loaded_pos(const records::TrackV2* t) const;
  // Moves a loaded record whose relPath changed out of the list, under its old key.
  records::TrackV2* rehome(const std::string& rel, records::TrackV2* t);
  void drop_loaded(std::size_t pos);
  void index(const std::string& rel, const records::TrackV2& t) const;
  void unindex(const std::string& rel, const records::TrackV2& t) const;
  void clear() noexcept;

  // The loaded list; a record stays at its place and is there while `live_` says so. Each live one
  // is indexed by its own relPath, which stays its key.
  std::vector<records::TrackV2> loaded_;
  std::vector<std::uint8_t> live_;
  std::size_t loaded_live_ = 0;
  KeyIndex by_rel_;
  bool loaded_sorted_ = false;  // strictly ascending by relPath as loaded
  Extra extra_;                 // records under keys the loaded list does not hold
  mutable bool donors_built_ = false;
  mutable std::unordered_map<std::string, std::vector<std::string>> donors_;  // fileHash -> relPaths
};

// Copies every record out, in map order.
std::vector<records::TrackV2> collect_track_values(const TrackMap& map);

// ---- Work items and failures -----------------------------------------------------------------

struct FingerprintTask {
  std::filesystem::path path;  // as walked: the root as given joined with the names below it
  std::string rel_path;
  std::uint64_t last_modified = 0;  // ms since the Unix epoch, 0 before 1970
  std::uint64_t size = 0;
};

struct AcoustidTask {
  std::filesystem::path path;  // as walked; files are opened by this native path, never by text
  std::string rel_path;
  std::string file_hash;
};

struct ScanFailure {
  std::string path;     // absolute path text
  std::string message;  // "fingerprint: {}" or "acoustid: {}"
  bool operator==(const ScanFailure&) const = default;
};

// ---- Progress events -------------------------------------------------------------------------

inline constexpr const char* kScanProgressEvent = "scan_detail_progress";
inline constexpr const char* kScanCompleteEvent = "scan_complete";

enum class ScanPhase { Start, Listing, Fingerprint, Acoustid, Complete };
std::string_view scan_phase_text(ScanPhase phase);

struct ScanDetailProgress {
  ScanPhase phase = ScanPhase::Start;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::optional<std::string> path;
  std::optional<std::string> message;
};

// The payload object: phase, current, total, path (or null), message (or null), and `timestamp` only
// when one is given. Empty when a text is not valid UTF-8.
std::string scan_progress_payload(const ScanDetailProgress& progress, std::optional<std::uint64_t> timestamp);
// Wall-clock ms since the Unix epoch, 0 before 1970.
std::uint64_t scan_timestamp_ms();

// The driver's events (time stamp taken now). Nothing is sent without a window; failures are dropped.
void emit_scan_progress(const host::AppHandle* window, ScanDetailProgress progress);
// A finished file of the content pass: raises the counter and sends "计算指纹 i/total: name" (no
// time stamp).
void emit_fingerprint_progress(std::atomic<std::uint64_t>& counter, std::uint64_t total,
                               std::string_view path_text, std::string_view display_name,
                               const host::AppHandle* window);

// ---- Pool ------------------------------------------------------------------------------------

// Threads of the process-wide data-parallel arena: one per logical processor.
std::size_t pool_thread_count();
// Runs body(0) .. body(n - 1) on the arena, one item per task, and returns when all have finished.
// The body must not throw.
void parallel_for_each(std::size_t n, const std::function<void(std::size_t)>& body);
// Runs `work` inside the arena, so that the TBB algorithms it starts run on the pool's threads
// (for work split its own way, such as tiles of a pairwise comparison). `work` must not throw.
void run_in_pool(const std::function<void()>& work);

// ---- Checkpoint ------------------------------------------------------------------------------

// Writes the map as library.json (version 2, no acoustIndex) straight from the records. Creates
// `_data` (not the root, nor anything above it) when the root exists. With the scan's hold on the
// library file (`library`), the entries the commands changed since the scan read the file take the
// place of the map's records at their paths. Errors: "serialize failed: {}", "write failed: {}".
std::expected<void, std::string> write_scan_checkpoint(const TrackMap& map, std::string_view root,
                                                       library_store::LibraryScan* library = nullptr);
// The same, reporting on standard error only.
void save_scan_checkpoint(const TrackMap& map, std::string_view root,
                          library_store::LibraryScan* library = nullptr);
// The last checkpoint of a scan, written from the final sorted list, so that it is the file the scan
// command leaves behind. The commands' changes are applied to `tracks` itself (it stays sorted).
// Reports on standard error as a checkpoint does, and answers the compact `tracks` array it wrote
// (the tracks' value form, for a reply that carries them) or the failure.
std::expected<std::string, std::string> save_final_scan_checkpoint(
    std::vector<records::TrackV2>& tracks, std::string_view root,
    library_store::LibraryScan* library = nullptr);

// ---- Passes ----------------------------------------------------------------------------------

struct ContentPassContext {
  std::mutex map_mutex;
  TrackMap map;
  // Under the map's lock: every id the library holds, gathered when the first new record needs one.
  std::unordered_set<std::string> ids;
  bool ids_gathered = false;
  std::mutex failures_mutex;
  std::vector<ScanFailure> failures;
  std::atomic<std::uint64_t> progress{0};
  std::atomic<std::uint64_t> added{0};
  std::atomic<std::uint64_t> modified{0};
  const host::AppHandle* window = nullptr;
  std::uint64_t total = 0;
};

// Content hash, then (under the map's lock) keeps a record of the same content with an acoustic id,
// or builds a new record with tags and a donor's acoustic data. The record keeps the id of the one it
// replaces (a renamed or moved track keeps its first id, and the user's tags live under it); a new
// one gets the digest of its path, or of its path and a counter when another track holds that id.
// Never throws.
void scan_fingerprint_worker(const FingerprintTask& task, ContentPassContext& ctx) noexcept;

struct AcousticPassContext {
  std::mutex map_mutex;
  TrackMap map;
  std::mutex failures_mutex;
  std::vector<ScanFailure> failures;
  std::atomic<std::uint64_t> progress{0};
  std::uint64_t base = 0;
  const host::AppHandle* window = nullptr;
  std::uint64_t total = 0;
  std::mutex clock_mutex;
  std::int64_t last_checkpoint_ms = 0;  // monotonic
  std::string root;
  library_store::LibraryScan* library = nullptr;  // the scan's hold on the library file, for its checkpoints
};

// Acoustic fingerprint, then the record rebuilt with the new codes and duration (its id stays); a checkpoint
// at most every five seconds after a success. Never throws.
void scan_acoustid_worker(const AcoustidTask& task, AcousticPassContext& ctx) noexcept;

// ---- Driver ----------------------------------------------------------------------------------

inline constexpr const char* kRootNotDirectory = "library_root is not a directory";
// The failure of a file whose relPath another file's name gives as well once invalid bytes are replaced.
inline constexpr const char* kNameCollision = "fingerprint: name collides with another file once invalid bytes are replaced";

struct ScanOutcome {
  // Sorted by relPath, bytes compared: what the final write holds, with what the commands changed
  // while the scan ran.
  std::vector<records::TrackV2> tracks;
  // Colliding names, then the content pass's, then the acoustic pass's.
  std::vector<ScanFailure> failures;
  std::uint64_t total_found = 0;
  std::uint64_t added = 0;
  std::uint64_t modified = 0;
  std::uint64_t removed = 0;
  // The final write of library.json: the compact array of `tracks` as it was written, or the file
  // and the failure when it could not be written.
  std::string tracks_json;
  std::optional<ScanFailure> final_write_failure;
};

// Brings library.json under `root` (used exactly as given) up to date with the audio files below it.
// Fails only with "library_root is not a directory". Events go to `window` when there is one.
std::expected<ScanOutcome, std::string> scan_library(std::string_view root, const host::AppHandle* window);

// ---- Command ---------------------------------------------------------------------------------

// The last name of the root text as the page sent it (trailing separators and "." ignored), or
// "Library" for a root, "..", or a name that is not valid UTF-8.
std::string scan_root_name(std::string_view root);

// Sets the library root, scans, writes library.json, emits scan_complete and answers the
// ScanLibraryResult as JSON text. A result that could not be written answers the write's failure
// ("write failed: {}", "serialize failed: {}"), after scan_complete.
main::CommandResult scan_library_v2_command(main::AppState& state, std::string_view library_root,
                                            const host::AppHandle& window);

// Whether a scan of the library root stored in `state` is in progress (false when none is stored).
// Fails with "state poisoned".
std::expected<bool, std::string> stored_root_scan_running(main::AppState& state);

// The cache commands, `scan_library_v2_command` (asynchronous) and `is_library_scan_running`.
void register_commands(main::CommandTable& table);

namespace scan_testing {
// Replaces the pool by an arena of `threads` threads (0: back to one per logical processor). Arenas
// are kept for the life of the process. Set it only while no scan runs.
void set_pool_threads(std::size_t threads);
// The monotonic clock of the checkpoint rule, in ms. Set it only while no scan runs.
extern std::int64_t (*monotonic_ms)();
}  // namespace scan_testing

}  // namespace audiary::scan
