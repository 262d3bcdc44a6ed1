// Deciding one request of the media server: everything but the transport.
#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "media/file_access.hpp"
#include "media/media_server.hpp"
#include "media/request_parsing.hpp"

namespace audiary::media {
namespace {

MediaReply bare_404() { return MediaReply{404, {}, std::nullopt}; }

void add_media_headers(host::Headers& headers, const ServerIdentity& identity, std::string_view mime) {
  if (!identity.origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", identity.origin);
  headers.emplace_back("Access-Control-Expose-Headers", "Content-Range,Accept-Ranges,Content-Length");
  headers.emplace_back("Accept-Ranges", "bytes");
  headers.emplace_back("Content-Type", std::string(mime));
}

// Every Host header must name our own address (a page elsewhere that rebinds a name to 127.0.0.1
// sends its own name here), and there must be one.
bool host_is_ours(const host::Headers& headers, std::string_view authority) {
  bool seen = false;
  for (const auto& [name, value] : headers) {
    if (!equals_ignore_ascii_case(name, "Host")) continue;
    if (value != authority) return false;
    seen = true;
  }
  return seen;
}

// The target without its leading "/{token}" segment; none when the segment is not there.
std::optional<std::string_view> strip_token(std::string_view target, std::string_view token) {
  if (token.empty()) return target;
  if (target.size() < token.size() + 1 || target[0] != '/' || target.substr(1, token.size()) != token) {
    return std::nullopt;
  }
  return target.substr(token.size() + 1);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// The page reads these too (a missing lyric file is a 404 it must see), so they carry its origin.
MediaReply error_reply(int status, const ServerIdentity& identity) {
  MediaReply reply{status, {{"Content-Type", "text/plain"}}, std::nullopt};
  if (!identity.origin.empty()) reply.headers.emplace_back("Access-Control-Allow-Origin", identity.origin);
  return reply;
}

MediaReply handle_media_request(const MediaRequest& request, const std::optional<std::filesystem::path>& root,
                                const ServerIdentity& identity, const LogSink& log) {
  if (request.method != "GET" || !host_is_ours(request.headers, identity.authority)) return bare_404();
  const auto target = strip_token(request.target, identity.token);
  if (!target || !target->starts_with("/music")) return bare_404();

  const QueryMap query = parse_query_string(*target);
  const auto found = query.find("path");
  if (found == query.end()) {
    log(fmt::format("[music-server] Missing path parameter in request: {}", text::escape_control_chars(*target)));
    return error_reply(400, identity);
  }
  const std::string& decoded = found->second;
  const std::string shown = text::escape_control_chars(decoded);

  const bool has_nul = decoded.find('\0') != std::string::npos;
  std::error_code ec;
  const bool exists = !has_nul && fs::exists(decoded);
  const bool is_file = !has_nul && std::filesystem::is_regular_file(decoded, ec);
  log(fmt::format("[music-server] Path check: exists={}, is_file={}, path='{}'", bool_text(exists),
                  bool_text(is_file), shown));

  const auto canonical = canonicalize_request_path(decoded);
  if (!canonical) {
    log(fmt::format("[music-server] Failed to canonicalize path '{}': {}", shown, canonical.error()));
    return error_reply(404, identity);
  }
  if (!root) {
    log("[music-server] Library root not set");
    return error_reply(403, identity);
  }
  if (!fs::is_under(*canonical, *root)) {
    log(fmt::format("[music-server] Path '{}' is outside library root '{}'", shown, text::escape_control_chars(root->native())));
    return error_reply(403, identity);
  }

  // Only regular files, opened without blocking: a folder or a FIFO under the root is refused here.
  auto file = fs::open_regular(*canonical);
  if (!file) {
    log(fmt::format("[music-server] Failed to open file '{}': {}", text::escape_control_chars(canonical->native()), file.error()));
    return error_reply(404, identity);
  }
  const std::uint64_t size = file->size;
  const std::string_view mime = content_type_for_extension(*canonical);
  log(fmt::format("[music-server] Serving file '{}' with mime '{}' (size: {} bytes)",
                  text::escape_control_chars(canonical->native()), mime, size));

  std::optional<ByteRange> range;
  for (const auto& [name, value] : request.headers) {
    if (equals_ignore_ascii_case(name, "Range")) {
      range = parse_range_header(value, size);
      break;  // only the first Range header counts
    }
  }

  MediaReply reply;
  if (range) {
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, size));
    reply.headers.emplace_back("Content-Length", std::to_string(range->length()));
    reply.body = host::FileRange{std::move(file->fd), range->start, range->length()};
  } else {
    reply.status = 200;
    reply.headers.emplace_back("Content-Length", std::to_string(size));
    reply.body = host::FileRange{std::move(file->fd), 0, size};
  }
  add_media_headers(reply.headers, identity, mime);
  return reply;
}

}  // namespace audiary::media
