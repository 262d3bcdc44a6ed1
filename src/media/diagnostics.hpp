#pragma once
// Diagnostic lines of the media subsystem ("[music-server] ...", the lyric search's lines).
#include <functional>
#include <string_view>

namespace audiary::media {

// Receives one diagnostic line without its line break.
using LogSink = std::function<void(std::string_view)>;
// Writes the line and a line break to stderr in one write, so lines of different threads never
// interleave.
void log_to_stderr(std::string_view line);

}  // namespace audiary::media
