#pragma once
// The `music` URI scheme: the same library files as the media server, answered inside the web view
// ("music://localhost/?path=" and the percent-encoded absolute path). Runs on the window thread.
#include "host/app.hpp"

namespace audiary::media {

// Never fails: every problem is a status (400 no path, 404 cannot canonicalise or open, 403 no root
// or outside it) with no header and no body. A served file's body is a range of the open file that
// the shell streams in bounded pieces.
host::SchemeResponse handle_music_scheme_request(host::AppHandle app, const host::SchemeRequest& request);

}  // namespace audiary::media
