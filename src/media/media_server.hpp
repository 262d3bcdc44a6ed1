#pragma once
// The loopback media server: hands library files to the page's player over HTTP with byte ranges.
//
// A small fixed pool of event-driven threads reads the requests, decides them and sends the bodies from
// the open file, so a long stream never holds up a seek or another fetch, and idle connections cost no
// thread. A request whose decision means waiting (a command holds the library root) is decided on the
// server's own loop thread (serve_media_requests) instead, in arrival order.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "media/diagnostics.hpp"

namespace audiary::media {

struct MediaRequest {
  std::string method;
  std::string target;     // path and query exactly as received
  host::Headers headers;  // in arrival order, names as sent
};

// What a request must match to be answered at all. Every local process and every web page can reach a
// loopback port, so the base URL carries a per-run secret segment and only our own Host is accepted.
struct ServerIdentity {
  std::string token;      // first path segment of every accepted target; empty: none
  std::string authority;  // "127.0.0.1:{port}", the only Host accepted
  std::string origin;     // the page's origin, the only one allowed to read replies cross-origin
};

struct MediaReply {
  int status = 404;
  host::Headers headers;                // in order; Content-Length included wherever there is a body
  std::optional<host::FileRange> body;  // none: empty body
};

// An error reply to a request that passed the token and Host checks: the status, "Content-Type"
// "text/plain", the page's origin in "Access-Control-Allow-Origin", and no body.
MediaReply error_reply(int status, const ServerIdentity& identity);

// Decides one request: the checks, the library-root containment, the open file and the range. The root
// is the stored library root (none when unset or when its lock is poisoned).
MediaReply handle_media_request(const MediaRequest& request,
                                const std::optional<std::filesystem::path>& root,
                                const ServerIdentity& identity, const LogSink& log = log_to_stderr);

// The running server. It lives on the heap for the rest of the run once started.
class MediaServer;

// Any local process can connect to a loopback port, so connections are bounded: one that sends
// nothing for `idle_timeout` is closed (a reply still being sent is never idle, however slowly the
// player reads it), and at most a quarter of the descriptor limit (64 to 4096) are open at once. One
// connection thread per logical processor (2 to 8) serves them all.
struct MediaServerLimits {
  std::chrono::seconds idle_timeout{30};
};

// Binds 127.0.0.1 on a port the system chooses, stores "http://127.0.0.1:{port}/{token}/" in
// AppState.media_url, starts the loop thread and answers the URL. Failures ("start server failed: {}",
// "failed to determine media server port", "state poisoned") store nothing, start no thread and are
// also written to stderr as a "[music-server]" line, since playback depends on this server.
// Raises the process's soft descriptor limit to its hard limit (at most 16384) first, so that the
// connection limit stays well below it.
std::expected<std::string, std::string> start_media_server(host::AppHandle app,
                                                           const MediaServerLimits& limits = {});

// The loop: takes the next complete request, reads main::media_server_running and, when it is false,
// drops that request unanswered, stops listening and returns; otherwise decides and answers it.
void serve_media_requests(MediaServer& server, host::AppHandle app);

}  // namespace audiary::media
