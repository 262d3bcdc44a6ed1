#pragma once
// The duplicate commands: the check with progress that the review window runs, the synchronous
// queries, group similarity on demand, and batch deletion with tag merge. Each answers its reply as
// JSON text or one error text.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acoustid/fingerprint.hpp"
#include "host/app.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"

namespace audiary::duplicates {

// Reads library.json and the ignored groups, brings the cached fingerprint codes into the tracks,
// groups them, fingerprints the members of possible groups that lack codes on the process-wide pool,
// saves what it computed and relates the files of each possible group; reports every stage as a
// `duplicate_check_progress` event through `app`. Once it answers, it holds the codes of the groups
// whose similarities stay behind (get_duplicate_similarities, release_duplicate_similarities).
main::CommandResult find_all_duplicates_with_progress(main::AppState& state, const host::AppHandle& app);

// From library.json alone, without computing any fingerprint.
main::CommandResult find_all_duplicates(main::AppState& state);
main::CommandResult test_duplicate_detection(main::AppState& state);
main::CommandResult find_duplicate_tracks(main::AppState& state);
main::CommandResult get_track_versions(main::AppState& state, std::string_view acoust_id);

// The relations of the named library files, fingerprinting on this thread those without codes.
main::CommandResult calculate_duplicate_group_similarity(main::AppState& state,
                                                         const std::vector<std::string>& file_paths);

struct BatchDeleteRequest {
  std::vector<std::string> abs_paths;
  bool delete_lyrics = false;
  std::string library_root;
  // Removed path to the track id of the copy kept in its group, in the order sent.
  std::optional<std::vector<std::pair<std::string, std::string>>> merge_tags_for;
};
// Moves the files (and their lyric files) to the trash one after another; then the user tags of the
// files that went go over to their kept copies (a copy that could not go keeps its own, and the kept
// copy gets them too) and their entries leave library.json. What it is about to do is noted
// first, so that after a kill at any point the next open leaves library.json listing the files that
// are still there, each copy still there with its own tags and each one that went with its kept one.
main::CommandResult batch_delete_tracks(main::AppState& state, const BatchDeleteRequest& request);

// The twelve commands; `find_all_duplicates_with_progress` and `get_duplicate_similarities` are
// asynchronous.
void register_commands(main::CommandTable& table);

namespace duplicates_testing {
// How the check and the similarity command fingerprint a file.
extern std::function<std::expected<acoustid::AcousticFingerprint, std::string>(const std::filesystem::path&)>
    fingerprint_file;
// How batch deletion moves an entry to the trash.
extern std::function<std::expected<void, std::string>(const std::filesystem::path&)> move_to_trash;
// Called at each step of the check's read of fingerprints.json beside library.json, so that tests
// can hold one side back and take each order of the two.
enum class CodeStep { ReaderStarts, EntryTaken, ReaderDone, LibraryRead, HandedOver };
extern std::function<void(CodeStep)> code_step;
// Called at each step of a batch deletion: after the note, after each file's move (with the index of
// its path), after the tag write and after the entries' drop (index 0).
enum class BatchStep { noted, trashed, dropped, tags_written };
extern std::function<void(BatchStep, std::size_t)> batch_step;
}  // namespace duplicates_testing

}  // namespace audiary::duplicates
