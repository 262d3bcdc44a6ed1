#pragma once
// Diagnostic lines of the media subsystem ("[music-server] ...", the lyric search's lines).
#include <functional>
#include <string_view>

namespace audiary::media {

// Receives one diagnostic line without its line break.
using LogSink = std::function<void(std::string_view)>;
// Hands the line to the one thread that writes these lines to stderr, each whole with its line break,
// so lines of different threads never interleave and a blocked stderr never holds up the caller
// (while more than 1 MiB waits, further lines are dropped and their number written later).
void log_to_stderr(std::string_view line);

}  // namespace audiary::media
