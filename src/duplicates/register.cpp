/*
 * Registers each duplicate command in the table by name and mode, with a lambda that reads that
 * command's named arguments from ctx.args. Any argument that fails to read returns the reader's
 * error before the work function is called. The ignored-group commands are added by
 * register_ignored_commands between the similarity and delete commands.
 */
#include "duplicates/commands.hpp"
#include "duplicates/held_codes.hpp"
#include "duplicates/ignored.hpp"

namespace audiary::duplicates {

void register_commands(main::CommandTable& table) {
  using main::CommandContext;
  using main::CommandResult;
  using main::Mode;
  // The only command here that also receives ctx.app.
  table.add({"find_all_duplicates_with_progress", Mode::Async, [](CommandContext& ctx) -> CommandResult {
               return find_all_duplicates_with_progress(ctx.state, ctx.app);
             }});
  table.add({"find_all_duplicates", Mode::Sync,
             [](CommandContext& ctx) -> CommandResult { return find_all_duplicates(ctx.state); }});
  table.add({"test_duplicate_detection", Mode::Sync,
             [](CommandContext& ctx) -> CommandResult { return test_duplicate_detection(ctx.state); }});
  table.add({"find_duplicate_tracks", Mode::Sync,
             [](CommandContext& ctx) -> CommandResult { return find_duplicate_tracks(ctx.state); }});
  table.add({"get_track_versions", Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               // The page sends the id under "acoustId".
               auto id = ctx.args.text("acoustId");
               if (!id) return std::unexpected(id.error());
               return get_track_versions(ctx.state, *id);
             }});
  table.add({"calculate_duplicate_group_similarity", Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               auto paths = ctx.args.text_list("filePaths");
               if (!paths) return std::unexpected(paths.error());
               return calculate_duplicate_group_similarity(ctx.state, *paths);
             }});
  // Asynchronous: a row of a large group compares codes with every other code class of it.
  table.add({"get_duplicate_similarities", Mode::Async, [](CommandContext& ctx) -> CommandResult {
               auto files = ctx.args.text_list("filePaths");
               if (!files) return std::unexpected(files.error());
               auto rows = ctx.args.text_list("rowPaths");
               if (!rows) return std::unexpected(rows.error());
               return get_duplicate_similarities(ctx.state, *files, *rows);
             }});
  // Takes no arguments and replies null after releasing the held codes.
  table.add({"release_duplicate_similarities", Mode::Sync, [](CommandContext&) -> CommandResult {
               release_held_codes();
               return main::reply_null();
             }});
  register_ignored_commands(table);
  // All four arguments are read and checked before any field of the request is filled, so a bad
  // argument returns before batch_delete_tracks runs. "mergeTagsFor" may be absent.
  table.add({"batch_delete_tracks", Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               BatchDeleteRequest request;
               auto paths = ctx.args.text_list("absPaths");
               if (!paths) return std::unexpected(paths.error());
               auto lyrics = ctx.args.boolean("deleteLyrics");
               if (!lyrics) return std::unexpected(lyrics.error());
               auto root = ctx.args.text("libraryRoot");
               if (!root) return std::unexpected(root.error());
               auto merge = ctx.args.optional_text_map("mergeTagsFor");
               if (!merge) return std::unexpected(merge.error());
               request.abs_paths = std::move(*paths);
               request.delete_lyrics = *lyrics;
               request.library_root = std::move(*root);
               request.merge_tags_for = std::move(*merge);
               return batch_delete_tracks(ctx.state, request);
             }});
}

}  // namespace audiary::duplicates
