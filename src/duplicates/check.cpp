// The duplicate check with progress.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "acoustid/fingerprint_cache.hpp"
#include "common/fs.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"
#include "duplicates/commands.hpp"
#include "duplicates/grouping.hpp"
#include "duplicates/held_codes.hpp"
#include "duplicates/ignored.hpp"
#include "duplicates/rules.hpp"
#include "duplicates/stored_library.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "main/library_root.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {

namespace duplicates_testing {
std::function<std::expected<acoustid::AcousticFingerprint, std::string>(const std::filesystem::path&)>
    fingerprint_file = [](const std::filesystem::path& p) { return acoustid::compute_acoustic_fingerprint(p); };
std::function<void(CodeStep)> code_step;
}  // namespace duplicates_testing

namespace {

using records::TrackV2;

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }
void complain(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

void emit(const host::AppHandle& app, DuplicateCheckPhase phase, std::uint64_t current, std::uint64_t total,
          std::string message, std::optional<std::string> group_id = std::nullopt) {
  std::string payload =
      duplicate_progress_payload({phase, current, total, std::move(group_id), std::move(message)});
  if (!payload.empty()) app.emit(kDuplicateProgressEvent, std::move(payload));
}

// What this run filled in on a library track: the only changes its write of library.json carries.
struct Filled {
  bool acoust_id = false;
  bool duration = false;
};

// Gives the tracks the codes of fingerprints.json, taken entry by entry in file order: only entries
// of library files are kept, and their codes move into the tracks. An entry made for other content
// (its file_hash is not the track's) is not used, so a replaced file is fingerprinted anew.
class CodeMerge {
 public:
  CodeMerge(std::vector<TrackV2>& tracks, std::vector<Filled>& filled) : tracks_(tracks), filled_(filled) {
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      auto [it, fresh] = slot_of_.try_emplace(tracks[i].abs_path, static_cast<std::uint32_t>(slot_tracks_.size()));
      if (fresh) slot_tracks_.emplace_back();
      slot_tracks_[it->second].push_back(static_cast<std::uint32_t>(i));
    }
    slots_.resize(slot_tracks_.size());
  }

  void take(acoustid::FingerprintData& e) {
    auto it = slot_of_.find(e.abs_path);
    if (it == slot_of_.end()) return;
    auto& slot = slots_[it->second];
    // A later entry of the same path replaces an earlier one, even when it is of no use itself.
    slot.reset();
    for (std::uint32_t t : slot_tracks_[it->second]) {
      if (current_for(e, t)) {
        // The reader grew the list as it went: keep only what the codes need, for every track.
        e.fingerprint.shrink_to_fit();
        slot = std::move(e);
        break;
      }
    }
  }

  void apply() {
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      if (!slots_[s]) continue;
      auto& e = *slots_[s];
      std::vector<std::uint32_t> users;
      for (std::uint32_t t : slot_tracks_[s]) {
        if (current_for(e, t)) users.push_back(t);
      }
      for (std::size_t k = 0; k < users.size(); ++k) {
        TrackV2& t = tracks_[users[k]];
        // The last user takes the codes themselves; only a path listed twice in library.json copies.
        t.fingerprint = k + 1 == users.size() ? std::move(e.fingerprint) : e.fingerprint;
        if (t.acoust_id.empty() && !e.acoust_id.empty()) {
          t.acoust_id = e.acoust_id;
          filled_[users[k]].acoust_id = true;
        }
        if (!t.duration) {
          t.duration = e.duration;
          filled_[users[k]].duration = true;
        }
      }
      slots_[s].reset();
    }
  }

 private:
  bool current_for(const acoustid::FingerprintData& e, std::uint32_t track) const {
    return e.file_hash.empty() || e.file_hash == tracks_[track].file_hash;
  }

  std::vector<TrackV2>& tracks_;
  std::vector<Filled>& filled_;
  std::unordered_map<std::string_view, std::uint32_t> slot_of_;
  std::vector<std::vector<std::uint32_t>> slot_tracks_;
  std::vector<std::optional<acoustid::FingerprintData>> slots_;
};

// fingerprints.json read on a thread of its own while library.json is read: it needs nothing from
// it. Until the library's paths are known its entries wait in file order; from then on each is
// merged (or dropped) as it arrives, so that codes of files no longer in the library are not held.
class CodeReader {
 public:
  explicit CodeReader(std::filesystem::path root)
      : thread_([this, root = std::move(root)] {
          try {
            step(duplicates_testing::CodeStep::ReaderStarts);
            auto read = acoustid::for_each_fingerprint_entry(root, [this](acoustid::FingerprintData& e) {
              take(e);
              step(duplicates_testing::CodeStep::EntryTaken);
            });
            ok_ = read.has_value();
            step(duplicates_testing::CodeStep::ReaderDone);
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}

  // Merges every entry into the tracks; answers the number of distinct paths the file lists, none
  // when it could not be read (and then no codes are given).
  std::optional<std::size_t> merge_into(std::vector<TrackV2>& tracks, std::vector<Filled>& filled) {
    CodeMerge merge(tracks, filled);
    step(duplicates_testing::CodeStep::LibraryRead);
    merge_.store(&merge, std::memory_order_release);
    step(duplicates_testing::CodeStep::HandedOver);
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (!drained_) drain(merge);
    if (!ok_) return std::nullopt;
    merge.apply();
    return listed_.size();
  }

  // When the library could not be used, the read is waited for here.
  ~CodeReader() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void take(acoustid::FingerprintData& e) {
    listed_.insert(e.abs_path);
    CodeMerge* merge = merge_.load(std::memory_order_acquire);
    if (merge == nullptr) {
      waiting_.push_back(std::move(e));
      return;
    }
    if (!drained_) drain(*merge);
    merge->take(e);
  }
  static void step(duplicates_testing::CodeStep s) {
    if (duplicates_testing::code_step) duplicates_testing::code_step(s);
  }
  void drain(CodeMerge& merge) {
    for (auto& w : waiting_) merge.take(w);
    waiting_.clear();
    waiting_.shrink_to_fit();
    drained_ = true;
  }

  std::atomic<CodeMerge*> merge_{nullptr};
  std::vector<acoustid::FingerprintData> waiting_;
  bool drained_ = false;
  bool ok_ = false;
  std::exception_ptr failure_;
  std::unordered_set<std::string> listed_;
  std::thread thread_;  // last: it starts once everything it uses is in place
};

records::AcoustIndex build_acoust_index(const std::vector<TrackV2>& tracks) {
  records::AcoustIndex index;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!tracks[i].acoust_id.empty()) index[tracks[i].acoust_id].push_back(i);
  }
  return index;
}

// Writes back what this run filled in, onto library.json as it is now (through its owner, journal
// applied): a scan checkpoint, an edit or a move made while the check ran stays. The k-th record of a
// path on disk takes the fills of the k-th track of that path read at the start, when its content
// hash is still the one the fills were made for; so without any change meanwhile the bytes are those
// of the run's own records.
std::expected<void, std::string> save_fills(const std::filesystem::path& root, const std::vector<TrackV2>& tracks,
                                            const std::vector<Filled>& filled) {
  struct Patch {
    const TrackV2* track;
    Filled filled;
  };
  std::unordered_map<std::string_view, std::vector<Patch>> patches;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (filled[i].acoust_id || filled[i].duration) patches.try_emplace(tracks[i].abs_path);
  }
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    auto it = patches.find(tracks[i].abs_path);
    if (it != patches.end()) it->second.push_back({&tracks[i], filled[i]});
  }

  return library_store::rewrite_library_file(
      root, [&](records::LibraryCacheV2& fresh) -> std::expected<void, std::string> {
        std::unordered_map<std::string_view, std::size_t> seen;
        for (auto& t : fresh.tracks) {
          auto it = patches.find(t.abs_path);
          if (it == patches.end()) continue;
          const std::size_t k = seen[it->first]++;
          if (k >= it->second.size()) continue;
          const Patch& p = it->second[k];
          if (p.track->file_hash != t.file_hash) continue;
          if (p.filled.acoust_id && t.acoust_id.empty()) t.acoust_id = p.track->acoust_id;
          if (p.filled.duration && !t.duration) t.duration = p.track->duration;
        }
        fresh.acoust_index = build_acoust_index(fresh.tracks);
        return {};
      });
}

// Keeps the members' codes of a group whose code-class similarities stay behind, one list per class.
// A list is the codes of the class's first member, moved out of the library's records (nothing reads
// them any longer) rather than copied; `taken` holds, per record, the list its codes went into.
void hold_group_codes(HeldCodes& held, const RelationClasses& classes, std::span<const std::size_t> members,
                      std::vector<TrackV2>& tracks, std::vector<SharedCodes>& taken) {
  if (classes.code_similarity) return;
  std::vector<SharedCodes> lists(classes.code_classes);
  for (std::size_t p = 0; p < members.size(); ++p) {
    const std::int32_t c = classes.codes[p];
    if (c == RelationClasses::kNone) continue;
    const std::size_t m = members[p];
    auto& list = lists[static_cast<std::size_t>(c)];
    if (!list) {
      if (!taken[m]) taken[m] = std::make_shared<const std::vector<std::uint32_t>>(std::move(*tracks[m].fingerprint));
      list = taken[m];
    }
    held.by_path.insert_or_assign(tracks[m].abs_path, list);
  }
}

// One path of the parallel pass: the track's codes, computed when it has none.
struct PassOutcome {
  bool reached = false;  // the worker found the track (every path has one)
  std::optional<acoustid::AcousticFingerprint> computed;
};

main::CommandResult check_library(main::AppState& state, const host::AppHandle& app) {
  auto root_copy = main::library_root_copy(state);
  if (!root_copy) return std::unexpected(std::move(root_copy.error()));
  CodeReader codes(*root_copy);
  auto library = read_stored_library(std::move(*root_copy));
  if (!library) return std::unexpected(std::move(library.error()));
  if (!library->cache) return check_reply({});
  const std::filesystem::path& root = library->root;
  const auto cache_path = records::library_cache_file(root.native());
  std::vector<TrackV2>& tracks = library->cache->tracks;
  const std::size_t n = tracks.size();
  const auto ignored = collect_ignored_group_ids(root);

  std::vector<Filled> filled(n);
  const auto listed = codes.merge_into(tracks, filled);
  if (listed) say(fmt::format("已加载 {} 个声纹指纹数据", *listed));
  say(fmt::format("已加载 {} 个声纹指纹数据", listed.value_or(0)));

  emit(app, DuplicateCheckPhase::Scanning, 0, n, "正在扫描重复文件...");
  auto grouped = group_duplicate_tracks(tracks, ignored, PossibleRelations::Later, [&](std::size_t i, std::size_t total) {
    emit(app, DuplicateCheckPhase::Scanning, i, total, fmt::format("正在扫描... ({}/{})", i, total));
  });
  auto& result = grouped.result;
  const std::size_t certain = result.certain_groups.size();
  const std::size_t possible = result.possible_groups.size();

  // The possible groups whose codes are held, by the group that took the relations and the members'
  // records as the relations step read them.
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> possible_held;
  if (possible > 0) {
    emit(app, DuplicateCheckPhase::Calculating, 0, possible, fmt::format("正在计算 {} 组声纹相似度...", possible));

    std::vector<std::string_view> paths;
    std::unordered_map<std::string_view, std::size_t> path_slot;
    std::size_t member_count = 0;
    for (const auto& g : result.possible_groups) member_count += g.tracks.size();
    path_slot.reserve(member_count);
    paths.reserve(member_count);
    for (const auto& g : result.possible_groups) {
      for (const auto& t : g.tracks) {
        if (path_slot.try_emplace(t.abs_path, paths.size()).second) paths.push_back(t.abs_path);
      }
    }
    // The last library track of each such path; one map of the group paths serves both lookups.
    constexpr std::size_t kNoTrack = static_cast<std::size_t>(-1);
    std::vector<std::size_t> track_of(paths.size(), kNoTrack);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = path_slot.find(tracks[i].abs_path);
      if (it != path_slot.end()) track_of[it->second] = i;
    }
    const std::size_t f = paths.size();
    emit(app, DuplicateCheckPhase::Calculating, 0, f,
         fmt::format("正在计算 {} 个文件的声纹(使用 {} 线程)...", f, scan::pool_thread_count()));

    std::vector<PassOutcome> outcomes(f);
    std::mutex progress;
    std::uint64_t done = 0;
    scan::parallel_for_each(f, [&](std::size_t k) {
      try {
        if (track_of[k] != kNoTrack) {
          const TrackV2& t = tracks[track_of[k]];
          outcomes[k].reached = true;
          if (t.fingerprint) {
            say(fmt::format("已有声纹，跳过计算: {}", t.abs_path));
          } else {
            say(fmt::format("正在计算声纹: {}", t.abs_path));
            auto fp = duplicates_testing::fingerprint_file(std::filesystem::path(t.abs_path));
            if (fp) {
              say(fmt::format("声纹计算完成: {} -> acoust_id={}", t.abs_path,
                              t.acoust_id.empty() ? fp->acoust_id : t.acoust_id));
              outcomes[k].computed = std::move(*fp);
            } else {
              say(fmt::format("声纹计算失败: {}", t.abs_path));
            }
          }
        }
      } catch (...) {
        // The file stays without codes; its event still goes out below.
      }
      try {
        // Counted and sent under one lock: otherwise "(2/2)" can go out before "(1/2)".
        const std::scoped_lock hold(progress);
        const std::uint64_t k_done = ++done;
        emit(app, DuplicateCheckPhase::Calculating, k_done, f, fmt::format("正在计算声纹... ({}/{})", k_done, f));
      } catch (...) {
      }
    });

    std::size_t fresh = 0;
    for (std::size_t k = 0; k < f; ++k) {
      auto& computed = outcomes[k].computed;
      if (!computed) continue;
      ++fresh;
      const std::size_t i = track_of[k];
      TrackV2& t = tracks[i];
      t.fingerprint = std::move(computed->fingerprint);
      if (t.acoust_id.empty()) {
        t.acoust_id = std::move(computed->acoust_id);
        filled[i].acoust_id = true;
      }
      if (!t.duration) {
        t.duration = computed->duration;
        filled[i].duration = true;
      }
    }
    say(fmt::format("新计算了 {} 个文件的声纹", fresh));

    if (fresh > 0) {
      emit(app, DuplicateCheckPhase::Calculating, f, f, fmt::format("正在保存 {} 个新计算的声纹数据...", fresh));
      {
        std::vector<acoustid::FingerprintData> entries;
        entries.reserve(fresh);
        for (std::size_t k = 0; k < f; ++k) {
          if (!outcomes[k].computed) continue;
          const TrackV2& t = tracks[track_of[k]];
          entries.push_back({t.abs_path, t.acoust_id, *t.fingerprint, t.duration.value_or(0.0), t.file_hash});
        }
        if (auto saved = acoustid::save_fingerprint_cache(root, entries); !saved) {
          complain(fmt::format("保存声纹指纹缓存失败: {}", saved.error()));
        }
      }
      if (auto saved = save_fills(root, tracks, filled); saved) {
        say(fmt::format("已保存 {} 个新计算的声纹数据到缓存文件: {}", fresh, text::path_to_text(cache_path)));
        emit(app, DuplicateCheckPhase::Calculating, f, f, fmt::format("已保存 {} 个新计算的声纹数据", fresh));
      } else {
        complain(fmt::format("保存缓存失败: {}", saved.error()));
      }
    } else {
      say("没有新的声纹数据需要保存");
    }

    // Each member as the pass left it: the library track of its path, refreshed with the new codes.
    std::unordered_map<std::string_view, std::size_t> first_with_id;
    for (std::size_t g = 0; g < possible; ++g) first_with_id.try_emplace(result.possible_groups[g].group_id, g);
    std::vector<std::vector<const TrackV2*>> members_of(possible);
    for (std::size_t g = 0; g < possible; ++g) {
      const auto& members = grouped.possible_members[g];
      auto& refreshed = members_of[g];
      refreshed.reserve(members.size());
      for (std::size_t m : members) {
        const std::size_t slot = path_slot.at(tracks[m].abs_path);
        refreshed.push_back(outcomes[slot].reached ? &tracks[track_of[slot]] : &tracks[m]);
      }
    }
    // Each group's relations depend on its own members only: computed on the pool, then handed out
    // in group order with the group's lines and event.
    std::vector<std::optional<RelationClasses>> relations(possible);
    std::mutex failure_mutex;
    std::exception_ptr failure;
    scan::parallel_for_each(possible, [&](std::size_t g) {
      try {
        if (members_of[g].size() >= 2) relations[g] = compute_relation_classes(members_of[g]);
      } catch (...) {
        std::lock_guard<std::mutex> l(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    std::string lines;
    for (std::size_t g = 0; g < possible; ++g) {
      const auto& group = result.possible_groups[g];
      const auto& refreshed = members_of[g];
      // The group's lines go out in one write.
      lines.clear();
      fmt::format_to(std::back_inserter(lines), "计算组 {} 的 file_relations，共 {} 个文件\n", group.group_id,
                     refreshed.size());
      for (std::size_t p = 0; p < refreshed.size(); ++p) {
        fmt::format_to(std::back_inserter(lines), "  文件 {}: {}，有 fingerprint: {}\n", p, refreshed[p]->abs_path,
                       refreshed[p]->fingerprint.has_value());
      }
      std::fwrite(lines.data(), 1, lines.size(), stdout);
      emit(app, DuplicateCheckPhase::Calculating, g, possible, fmt::format("正在计算第 {}/{} 组...", g + 1, possible),
           group.group_id);
      if (relations[g]) {
        const std::size_t first = first_with_id.at(group.group_id);
        auto& target = result.possible_groups[first];
        target.relation_classes = std::move(*relations[g]);
        if (!target.relation_classes->code_similarity) {
          std::vector<std::size_t> members;
          members.reserve(refreshed.size());
          for (const TrackV2* t : refreshed) members.push_back(static_cast<std::size_t>(t - tracks.data()));
          possible_held.emplace_back(first, std::move(members));
        }
      }
    }
  }

  emit(app, DuplicateCheckPhase::Complete, possible, possible,
       fmt::format("检测完成：一定重复 {} 组，可能重复 {} 组", certain, possible));
  HeldCodes held{root, {}};
  std::vector<SharedCodes> taken(n);
  for (std::size_t g = 0; g < certain; ++g) {
    const auto& classes = result.certain_groups[g].relation_classes;
    if (classes) hold_group_codes(held, *classes, grouped.certain_members[g], tracks, taken);
  }
  for (const auto& [g, members] : possible_held) {
    hold_group_codes(held, *result.possible_groups[g].relation_classes, members, tracks, taken);
  }
  auto reply = check_reply(result);
  if (reply) hold_codes(std::move(held));
  return reply;
}

}  // namespace

main::CommandResult find_all_duplicates_with_progress(main::AppState& state, const host::AppHandle& app) {
  auto reply = check_library(state, app);
  // The library's records and codes are freed by now, but the allocator would keep most of their size.
  memory::give_back_free_memory();
  return reply;
}

}  // namespace audiary::duplicates
