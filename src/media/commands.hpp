#pragma once
// The media subsystem's commands: `media_base_url` and `search_lyrics`.
#include "main/commands.hpp"
#include "media/lyric_search.hpp"

namespace audiary::media {

// `search_lyrics` asks `lyric_service`; the program always passes the default, the test host may
// point it at a stand-in on loopback.
void register_commands(main::CommandTable& table, const LyricService& lyric_service = {});

}  // namespace audiary::media
