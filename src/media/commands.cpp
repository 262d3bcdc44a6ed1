/*
 * Registers the two media commands. One reports the media server's base URL from shared state. The
 * other reads the lyric search arguments, runs search_lyrics and replies with the results as JSON.
 */
#include "media/commands.hpp"

#include <optional>
#include <string>
#include <utility>

namespace audiary::media {

namespace {

main::CommandResult media_base_url(main::CommandContext& ctx) {
  std::optional<std::string> url;
  {
    // Taking the lock can fail, and its error text then becomes the command's error; the inner
    // scope releases the lock before the reply is built.
    auto lock = ctx.state.media_url.lock();
    if (!lock) return std::unexpected(lock.error());
    url = **lock;
  }
  // An empty URL counts the same as none.
  if (!url || url->empty()) return std::unexpected(std::string("media server not started"));
  return main::reply_value(json::Value(*url));
}

main::CommandResult search_lyrics_command(main::CommandContext& ctx, const LyricService& service) {
  LyricQuery query;
  auto track = ctx.args.text("trackName");
  if (!track) return std::unexpected(track.error());
  auto artist = ctx.args.optional_text("artistName");
  if (!artist) return std::unexpected(artist.error());
  auto duration = ctx.args.optional_number("duration");
  if (!duration) return std::unexpected(duration.error());
  query.track_name = std::move(*track);
  query.artist_name = std::move(*artist);
  query.duration = *duration;
  auto results = search_lyrics(query, service);
  if (!results) return std::unexpected(results.error());
  return main::reply_value(lyric_results_to_json(*results));
}

}  // namespace

void register_commands(main::CommandTable& table, const LyricService& lyric_service) {
  table.add(main::Command{"media_base_url", main::Mode::Sync, media_base_url});
  // The lambda keeps its own copy of the service, so the caller's object need not outlive the
  // table.
  table.add(main::Command{"search_lyrics", main::Mode::Async, [lyric_service](main::CommandContext& ctx) {
                            return search_lyrics_command(ctx, lyric_service);
                          }});
}

}  // namespace audiary::media
