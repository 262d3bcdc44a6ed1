/*
 * Answers a music-scheme request by taking the first raw "path" query value, canonicalising it,
 * checking that it lies under a fresh copy of the library root, and opening it as a regular file.
 * The reply carries the file's type, an optional single byte range taken from the Range header,
 * and a body that is a range of the open descriptor. Every failure before the file opens is a bare
 * status with no headers and no body.
 */
#include "media/music_scheme.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/fs.hpp"
#include "main/app_state.hpp"
#include "media/file_access.hpp"
#include "media/request_parsing.hpp"

namespace audiary::media {
namespace {

host::SchemeResponse status_only(int status) { return host::SchemeResponse{status, {}, std::string()}; }

// The first piece whose key, as written, is "path"; its value decoded.
std::optional<std::string> first_raw_path(std::string_view uri) {
  // Keys are compared as written, not decoded, so "p%61th=" never matches, and the first "path"
  // wins. For "?a=1&path=%2Fx&path=y" this gives "/x".
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(q + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "path") return percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    // Tab passes, but any other control byte or any non-ASCII byte makes the Range header ignored,
    // so the whole file is served with 200.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

host::SchemeResponse handle_music_scheme_request(host::AppHandle app, const host::SchemeRequest& request) {
  const auto path = first_raw_path(request.uri);
  if (!path) return status_only(400);
  const auto canonical = canonicalize_request_path(*path);
  if (!canonical) return status_only(404);
  const auto root = copy_library_root(app.state<main::AppState>());
  if (!root || !fs::is_under(*canonical, *root)) return status_only(403);
  auto file = fs::open_regular(*canonical);
  if (!file) return status_only(404);

  const std::uint64_t size = file->size;
  const std::string mime(content_type_for_extension(*canonical));
  std::optional<ByteRange> range;
  for (const auto& [name, value] : request.headers) {
    // Only the first Range header counts. An invalid or unsatisfiable one leaves no range, so the
    // reply is a full 200, never 416.
    if (!equals_ignore_ascii_case(name, "Range")) continue;
    if (visible_ascii_or_tab(value)) range = parse_range_header(value, size);
    break;
  }

  host::SchemeResponse response;
  response.headers.emplace_back("Content-Type", mime);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  std::uint64_t offset = 0;
  std::uint64_t length = size;
  if (range) {
    response.status = 206;
    offset = range->start;
    length = range->length();
    // For "bytes=0-99" on a 1000-byte file this writes "bytes 0-99/1000".
    response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, size));
  } else {
    response.status = 200;
  }
  // Written even for an empty file ("0"), where no body is attached below.
  response.headers.emplace_back("Content-Length", std::to_string(length));
  // The file is never read whole on the window thread: the shell streams this range from the descriptor.
  if (length > 0) response.body = host::FileRange{std::move(file->fd), offset, length};
  return response;
}

}  // namespace audiary::media
