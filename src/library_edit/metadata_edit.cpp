#include "library_edit/metadata_edit.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "library_edit/pending_change.hpp"
#include "library_edit/track_files.hpp"
#include "library_records/content_hash.hpp"
#include "library_store/library_store.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "scan/scan_paths.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::library_edit {

namespace metadata_testing {
std::function<void()> before_renames;
std::function<void(Step)> at;
}  // namespace metadata_testing

namespace {

void reach(metadata_testing::Step step) {
  if (metadata_testing::at) metadata_testing::at(step);
}

// The text after the last dot of a file name; none without one or when the only dot comes first.
std::optional<std::string> extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// A name that is taken by another entry than `self` (a change of letter case on a file system that
// ignores case finds the file itself). The error is the system's text, as the rename would give it.
std::expected<void, std::string> require_free(const std::filesystem::path& name, const std::filesystem::path& self) {
  auto target = fs::lstat_path(name);
  if (!target) {
    if (target.error() == ENOENT) return {};
    return std::unexpected(fs::os_error_text(target.error()));
  }
  if (auto own = fs::lstat_path(self); own && fs::same_file(*own, *target)) return {};
  return std::unexpected(fs::os_error_text(EEXIST));
}

// The renames of one edit: the audio file and, when it has one, its lyric file.
struct RenamePlan {
  std::filesystem::path audio_from, audio_to;
  std::optional<std::filesystem::path> lyric_from, lyric_to;
};

std::expected<std::optional<RenamePlan>, std::string> plan_renames(const std::filesystem::path& current,
                                                                   const std::optional<std::string>& file_name) {
  auto target = renamed_path(current, file_name);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return std::optional<RenamePlan>{};
  RenamePlan plan{current, **target, std::nullopt, std::nullopt};
  if (auto free = require_free(plan.audio_to, current); !free) return std::unexpected("rename failed: " + free.error());
  const auto lyric = companion_file(current, ".lrc");
  if (entry_exists(lyric)) {
    plan.lyric_from = lyric;
    plan.lyric_to = companion_file(plan.audio_to, ".lrc");
    if (auto free = require_free(*plan.lyric_to, lyric); !free)
      return std::unexpected("rename lrc failed: " + free.error());
  }
  return std::optional<RenamePlan>(std::move(plan));
}

std::expected<void, std::string> apply_renames(const RenamePlan& plan) {
  if (auto r = fs::rename_noreplace(plan.audio_from, plan.audio_to); !r) return std::unexpected("rename failed: " + r.error());
  reach(metadata_testing::Step::audio_renamed);
  if (!plan.lyric_from) return {};
  if (auto r = fs::rename_noreplace(*plan.lyric_from, *plan.lyric_to); !r) {
    // Audio and lyric file keep one stem: the audio file goes back to its old name.
    (void)fs::rename_noreplace(plan.audio_to, plan.audio_from);
    return std::unexpected("rename lrc failed: " + r.error());
  }
  return {};
}

std::expected<void, std::string> write_tags(const std::filesystem::path& path, const TagEdits& edits,
                                            PendingChange& pending) {
  auto file = scan::open_tagged_file(path, scan::TagFileAccess::read_write);
  if (!file) {
    const bool open_failed = file.error().kind == scan::TagFileFailure::open;
    return std::unexpected((open_failed ? "open tag failed: " : "read tag failed: ") + file.error().text);
  }
  // Each temporary the write makes is named in the note at once: only that lets the next open tell
  // what a kill left from a user's file of the same name.
  return write_track_tags(std::move(*file), path, edits,
                          [&](const std::filesystem::path& temp, const struct stat& made) { return pending.name_temp(temp, made); });
}

// The entry the edit will record, as far as its arguments tell it: the file's new place and the
// texts as the tag will hold them. A change whose record the journal cannot hold is refused before
// the file is touched: the tag would be written, the library keep the old texts, and the note of the
// edit fail again at every open.
std::expected<void, std::string> require_recordable(const std::filesystem::path& root, const std::string& old_rel_path,
                                                    const std::string& rel_path, const std::filesystem::path& current,
                                                    const TagEdits& edits) {
  std::expected<void, std::string> out;
  library_store::with_library_file(root, [&](const library_store::LibraryFileView& v) {
    if (v.kind != library_store::LibraryFileView::Kind::v2) return;
    const records::TrackV2* entry = find_track_by_rel_path(v.cache.tracks, old_rel_path);
    if (entry == nullptr) return;
    records::TrackV2 next = records::clone_track_record(*entry);
    next.rel_path = rel_path;
    next.abs_path = text::path_to_text(current);
    next.name = scan::display_name(current);
    for (auto [edit, slot] : {std::pair{&edits.title, &next.title}, std::pair{&edits.artist, &next.artist},
                              std::pair{&edits.album, &next.album}}) {
      if (!*edit) continue;
      std::string stored = tag_text_as_written(**edit);
      *slot = stored.empty() ? std::nullopt : std::optional<std::string>(std::move(stored));
    }
    out = library_store::check_entry_record(old_rel_path, next);
  });
  return out;
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> renamed_path(
    const std::filesystem::path& current, const std::optional<std::string>& file_name) {
  using Path = std::optional<std::filesystem::path>;
  if (!file_name) return Path{};
  const std::string name = text::trim_unicode_whitespace(*file_name);
  if (name.empty()) return Path{};
  if (name.find_first_of("/\\") != std::string::npos)
    return std::unexpected(std::string("file name should not contain path separators"));
  if (text::contains_control(name)) return std::unexpected(std::string("file name contains invalid control characters"));
  const std::string current_name = current.filename().native();
  if (name == current_name) return Path{};

  const auto current_ext = extension_of(current_name);
  std::string new_name = name;
  if (scan::audio_file_type_from_path(name)) {
    // A known audio extension must stay the file's own: the type decides how its tags are read.
    if (!current_ext || text::to_lower_ascii(*extension_of(name)) != text::to_lower_ascii(*current_ext))
      return std::unexpected(std::string("file name should not change the file extension"));
  } else if (current_ext && !current_ext->empty()) {
    new_name += "." + *current_ext;
  }
  if (new_name == current_name) return Path{};
  return Path(current.parent_path() / new_name);
}

std::expected<records::TrackV2, std::string> update_track_metadata(main::AppState& state,
                                                                   const MetadataEdit& edit) {
  auto held = main::hold_root_for_path(state, edit.abs_path);
  if (!held) return std::unexpected(std::move(held.error()));
  const std::filesystem::path& root = held->root.path();
  const std::string old_rel_path = relative_library_path(root, held->path);

  auto plan = plan_renames(held->path, edit.file_name);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const std::filesystem::path current = *plan ? (*plan)->audio_to : held->path;
  const std::string rel_path = relative_library_path(root, current);

  if (auto fits = require_recordable(root, old_rel_path, rel_path, current, edit.tags); !fits)
    return std::unexpected(std::move(fits.error()));

  // Noted before the file is touched: a kill at any later point leaves the records to be read again
  // from the file at the next open, under whichever of its names it then has.
  std::vector<PendingPath> noted{{old_rel_path, true, std::nullopt, std::nullopt}};
  if (*plan) noted.push_back({rel_path, true, std::nullopt, std::nullopt});
  auto noted_change = PendingChange::note(root, std::move(noted));
  if (!noted_change) return std::unexpected(std::move(noted_change.error()));
  PendingChange pending = std::move(*noted_change);
  reach(metadata_testing::Step::noted);

  if (auto written = write_tags(held->path, edit.tags, pending); !written) {
    pending.settle_now();  // the MP3 repair may have changed the file all the same
    return std::unexpected(std::move(written.error()));
  }
  reach(metadata_testing::Step::tag_written);
  // A rename keeps the size, time and content: the answer and the entry are made from the file as
  // the tag write left it, so the entry's change is in the journal before the file is renamed.
  auto facts = file_facts(held->path);
  auto hash = facts ? records::compute_file_hash(held->path) : std::unexpected(facts.error());
  if (!hash) {
    pending.settle_now();
    return std::unexpected(std::move(hash.error()));
  }
  const scan::TrackTags tags = scan::read_track_tags(held->path);

  records::TrackV2 t;
  t.rel_path = rel_path;
  t.id = records::compute_track_id(t.rel_path);
  t.name = scan::display_name(current);
  t.abs_path = text::path_to_text(current);
  t.size = facts->size;
  t.last_modified = file_time_to_epoch_ms(facts->modified);
  t.file_hash = std::move(*hash);

  // The entry follows the file as it now is, so the next start shows it; the acoustic data, format
  // and bitrate stay, and so does its id, renamed or not: the user's tags live under that id, so the
  // page needs to move nothing. The answer carries it. The cache only completes the answer: any
  // trouble with it just leaves the acoustic data out.
  if (*plan && metadata_testing::before_renames) metadata_testing::before_renames();
  auto updated = library_store::update_library_entry(
      root, old_rel_path, held->path,
      [&](records::TrackV2& entry) {
        t.id = entry.id;
        t.acoust_id = entry.acoust_id;
        t.duration = entry.duration;
        t.bitrate = entry.bitrate;  // a tag edit leaves the audio stream as it was
        t.fingerprint = entry.fingerprint;
        take_file_place(entry, t);
        entry.file_hash = t.file_hash;
        entry.title = tags.title;
        entry.artist = tags.artist;
        entry.album = tags.album;
      },
      [&]() -> std::expected<void, std::string> {
        reach(metadata_testing::Step::entry_recorded);
        if (!*plan) return {};
        return apply_renames(**plan);
      });
  if (!updated) {
    // The tag is written, under the old name: a rename whose record could not be made is not made
    // either, and the answer says so.
    pending.settle_now();
    return std::unexpected(std::move(updated.error()));
  }
  reach(metadata_testing::Step::applied);
  pending.finish();
  t.format = scan::lower_extension(current);
  t.title = tags.title;
  t.artist = tags.artist;
  t.album = tags.album;
  t.source = "scanned";
  t.version = 2;
  return t;
}

void register_metadata_commands(main::CommandTable& table) {
  table.add({"update_track_metadata", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               MetadataEdit edit;
               auto abs_path = ctx.args.text("absPath");
               if (!abs_path) return std::unexpected(abs_path.error());
               edit.abs_path = std::move(*abs_path);
               for (auto [key, slot] : {std::pair{"title", &edit.tags.title}, std::pair{"artist", &edit.tags.artist},
                                        std::pair{"album", &edit.tags.album}, std::pair{"fileName", &edit.file_name}}) {
                 auto value = ctx.args.optional_text(key);
                 if (!value) return std::unexpected(value.error());
                 *slot = std::move(*value);
               }
               auto track = update_track_metadata(ctx.state, edit);
               if (!track) return std::unexpected(track.error());
               return track_reply(*track);
             }});
}

}  // namespace audiary::library_edit
