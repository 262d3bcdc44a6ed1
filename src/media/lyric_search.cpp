/*
 * Searches the web lyric service for a track and turns its answer into result records.
 * search_lyrics checks the address with lyric_service_protocol and builds the query URL with
 * form_urlencode. It then makes up to three attempts, each with a fresh libcurl handle from
 * build_client, whose write callback on_body fills an Exchange. Each outcome is sorted into a send
 * failure, an error status or a parse, and a parsed answer goes through lyric_results_from_answer
 * and, when a duration is given, keep_near_duration. Failures are logged through the sink and
 * returned as text.
 */
#include "media/lyric_search.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "common/text.hpp"

namespace audiary::media {
namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr int kAttempts = 3;
// Seconds on either side of the queried duration that keep_near_duration accepts.
constexpr double kDurationWindow = 10.0;
constexpr long kMaxRedirects = 5;

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// What one attempt brought back: libcurl's outcome, the last status seen and the body read.
struct Exchange {
  // Not owned; build_client sets it so on_body can read the status of the response being received.
  CURL* handle = nullptr;
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  // Set when on_body stops the transfer at a cap, which libcurl then reports as a write error
  // rather than a size error.
  bool over_cap = false;
  // libcurl fills this through CURLOPT_ERRORBUFFER, so it must outlive the handle; attempt ensures
  // that by declaring the Exchange before the handle.
  char error[CURL_ERROR_SIZE] = {};

  // libcurl's error buffer, or its generic text when the buffer stayed empty.
  std::string error_text() const {
    // Trailing line breaks are trimmed so the text fits inside one log line.
    std::string_view e(error);
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.remove_suffix(1);
    return e.empty() ? std::string(curl_easy_strerror(code)) : std::string(e);
  }
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// Reads at most the cap for the status at hand; a longer body stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
  // The cap follows the status of the response whose body is arriving.
  const std::size_t cap = is_success(status) ? kLyricBodyCap : kLyricErrorBodyCap;
  // Example: with the 8 MiB cap, 10 bytes of room left and a 100-byte chunk, the 10 bytes are
  // kept, and returning 0 makes libcurl abort the transfer.
  if (x->body.size() + n > cap) {
    x->body.append(data, cap - x->body.size());
    x->over_cap = true;
    return 0;
  }
  x->body.append(data, n);
  return n;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

std::expected<CurlHandle, std::string> build_client(const LyricService& service, const std::string& protocol,
                                                    const std::string& url, Exchange& x) {
  // The deleter runs curl_easy_cleanup when the handle leaves scope, on every return path.
  CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::unexpected(std::string("curl_easy_init failed"));
  CURL* h = handle.get();
  x.handle = h;
  CURLcode c = CURLE_OK;
  // Once an option fails, the later ones are skipped, so c keeps the first failure's code for the
  // error text.
  const auto set = [&](CURLoption option, auto value) {
    if (c == CURLE_OK) c = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, x.error);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(service.total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(service.connect_timeout.count()));
  // Only the service's own scheme, also for redirects: a redirect elsewhere fails the attempt.
  set(CURLOPT_PROTOCOLS_STR, protocol.c_str());
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocol.c_str());
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // A longer announced body is refused before it is read.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kLyricBodyCap));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &x);
  if (c != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(c)));
  return handle;
}

// One attempt: the parsed answer, or the attempt's error text (after its own log line).
std::expected<json::Value, std::string> attempt(const LyricService& service, const std::string& protocol,
                                                const std::string& url, const LogSink& log,
                                                std::optional<std::string>& client_error) {
  // Declared before the handle, so its buffer and body outlive the libcurl handle that points at
  // them.
  Exchange x;
  auto handle = build_client(service, protocol, url, x);
  if (!handle) {
    // Handing the text out through client_error makes search_lyrics stop without more attempts;
    // the empty error text is not used.
    client_error = handle.error();
    return std::unexpected(std::string());
  }
  x.code = curl_easy_perform(handle->get());
  // With redirects followed, this is the status of the last response received, and 0 when no
  // response came.
  curl_easy_getinfo(handle->get(), CURLINFO_RESPONSE_CODE, &x.status);

  // A failure before any answer, or while following a redirect, is a failure to send.
  const bool redirect_failed = x.code != CURLE_OK && x.status >= 300 && x.status <= 399;
  if (x.status == 0 || redirect_failed) {
    const std::string e = x.error_text();
    log(fmt::format("lrclib 请求失败: {}", e));
    return std::unexpected(fmt::format("网络请求失败: {}", e));
  }
  if (!is_success(x.status)) {
    // A body cut short by a failure counts as empty; one cut at the cap keeps what was read.
    if (x.code != CURLE_OK && !x.over_cap) x.body.clear();
    const std::string status = http_status_text(x.status);
    log(fmt::format("lrclib 返回错误状态码: {}, body: {}", status,
                    text::escape_control_chars(std::string_view(x.body).substr(0, kLyricLoggedBodyCap))));
    return std::unexpected(fmt::format("服务器返回错误: {}", status));
  }
  std::string failure;
  // The refusal based on the announced length and the cut made by the callback report the same
  // size failure.
  if (x.over_cap || x.code == CURLE_FILESIZE_EXCEEDED) {
    failure = fmt::format("response body larger than {} bytes", kLyricBodyCap);
  } else if (x.code != CURLE_OK) {
    failure = x.error_text();
  } else {
    // Only a complete 2xx body read with CURLE_OK reaches the parser.
    auto parsed = json::parse_value(x.body);
    if (parsed) return std::move(*parsed);
    failure = parsed.error().text();
  }
  log(fmt::format("解析 lrclib 响应失败: {}", failure));
  return std::unexpected(fmt::format("解析响应失败: {}", failure));
}

// Values of the wrong kind, JSON null included, give none, so a null lyric field becomes an absent
// one.
std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<std::string, std::string> lyric_service_protocol(std::string_view address) {
  const auto scheme_end = address.find("://");
  // Without "://", substr(0, npos) takes the whole address, and the npos checks below reject it.
  const std::string_view scheme = address.substr(0, scheme_end);
  if (scheme_end != std::string_view::npos && scheme == "https") return std::string("https");
  if (scheme_end != std::string_view::npos && scheme == "http") {
    std::string_view rest = address.substr(scheme_end + 3);
    // Keeps only the authority, that is everything up to the first '/' after the scheme.
    rest = rest.substr(0, rest.find('/'));
    const auto colon = rest.rfind(':');
    const std::string_view host = colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos
                                      ? rest.substr(0, colon)
                                      : rest;
    if (is_loopback_host(host)) return std::string("http");
  }
  return std::unexpected(fmt::format("the lyric service must be an https address (http only on loopback): {}",
                                     text::escape_control_chars(address)));
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // In the worst case every byte becomes three characters.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // The cast to unsigned makes bytes above 0x7F index the digit table by their value. Example:
    // "a b&" becomes "a+b%26".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string http_status_text(long code) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == code) return fmt::format("{} {}", code, p.text);
  }
  // Codes outside the table, such as 599, keep their number with a placeholder phrase.
  return fmt::format("{} <unknown status code>", code);
}

std::optional<LyricSearchResult> lyric_result_from_value(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  LyricSearchResult r;
  const auto id = element.find("id");
  if (id == element.end()) return std::nullopt;
  // An id that is a float, a string or any other kind rejects the element.
  if (id->is_number_unsigned()) {
    // Above the signed maximum the reader keeps the value unsigned; it does not fit the record.
    const auto u = id->get<std::uint64_t>();
    // Example: 9223372036854775808 is one above the signed maximum, so the element is dropped
    // rather than wrapped to a negative id.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    r.id = static_cast<std::int64_t>(u);
  } else if (id->is_number_integer()) {
    r.id = id->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &r.name}, {"trackName", &r.track_name}, {"artistName", &r.artist_name}, {"albumName", &r.album_name}};
  // Each of the four texts is required; the first one that is missing or not a string rejects the
  // whole element.
  for (const auto& [key, field] : texts) {
    const auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  const auto duration = element.find("duration");
  if (duration == element.end() || !duration->is_number()) return std::nullopt;
  // Any number kind is accepted and read as a double.
  r.duration = duration->get<double>();
  const auto instrumental = element.find("instrumental");
  if (instrumental == element.end()) return std::nullopt;
  // The key must be present, but a non-boolean value such as null reads as false instead of
  // rejecting the element.
  r.instrumental = instrumental->is_boolean() && instrumental->get<bool>();
  r.plain_lyrics = optional_text(element, "plainLyrics");
  r.synced_lyrics = optional_text(element, "syncedLyrics");
  return r;
}

std::vector<LyricSearchResult> lyric_results_from_answer(const json::Value& answer) {
  // Points into answer, which stays alive for the whole loop.
  const json::Value* list = nullptr;
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    const auto it = answer.find("results");
    if (it != answer.end() && it->is_array()) list = &*it;
  }
  std::vector<LyricSearchResult> out;
  if (list == nullptr) return out;
  for (const auto& element : *list) {
    // Elements that fail to decode are skipped; they do not fail the whole answer.
    if (auto r = lyric_result_from_value(element)) out.push_back(std::move(*r));
  }
  return out;
}

void keep_near_duration(std::vector<LyricSearchResult>& results, double duration) {
  // The negated <= also removes results whose distance is NaN. Example: a query of 200 keeps 190
  // and 210 and drops 210.5.
  std::erase_if(results, [&](const LyricSearchResult& r) { return !(std::fabs(r.duration - duration) <= kDurationWindow); });
  // stable_sort keeps the service's order among equal distances, so 195 and 205 for a query of 200
  // stay in the order they came.
  std::stable_sort(results.begin(), results.end(), [&](const LyricSearchResult& a, const LyricSearchResult& b) {
    return std::fabs(a.duration - duration) < std::fabs(b.duration - duration);
  });
}

json::Value lyric_results_to_json(const std::vector<LyricSearchResult>& results) {
  json::Value out = json::Value::array();
  for (const auto& r : results) {
    json::Value o = json::Value::object();
    o["id"] = r.id;
    o["name"] = r.name;
    o["trackName"] = r.track_name;
    o["artistName"] = r.artist_name;
    o["albumName"] = r.album_name;
    o["duration"] = r.duration;
    o["instrumental"] = r.instrumental;
    // Absent lyrics are written as null rather than left out, so every object carries the same
    // nine keys.
    o["plainLyrics"] = r.plain_lyrics ? json::Value(*r.plain_lyrics) : json::Value(nullptr);
    o["syncedLyrics"] = r.synced_lyrics ? json::Value(*r.synced_lyrics) : json::Value(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::vector<LyricSearchResult>, std::string> search_lyrics(const LyricQuery& query,
                                                                         const LyricService& service,
                                                                         const LogSink& log) {
  auto protocol = lyric_service_protocol(service.address);
  if (!protocol) return std::unexpected(fmt::format("创建 HTTP 客户端失败: {}", protocol.error()));
  std::string_view base = service.address;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url = fmt::format("{}/api/search?q={}", base, form_urlencode(query.track_name));
  // Appended whenever present, even when empty, which gives "&artist=".
  if (query.artist_name) url += "&artist=" + form_urlencode(*query.artist_name);

  std::string last_error;
  for (int n = 0; n < kAttempts; ++n) {
    // The command runs on a thread of its own, so the wait may simply sleep there.
    if (n > 0) std::this_thread::sleep_for(service.wait_unit * (1 << n));
    std::optional<std::string> client_error;
    auto answer = attempt(service, *protocol, url, log, client_error);
    // A client that cannot be built would fail the same way on retry, so the search ends here.
    if (client_error) return std::unexpected(fmt::format("创建 HTTP 客户端失败: {}", *client_error));
    if (answer) {
      auto results = lyric_results_from_answer(*answer);
      if (query.duration) keep_near_duration(results, *query.duration);
      // A successful exchange ends the loop even when no element decodes; the list is then empty
      // rather than an error.
      return results;
    }
    log(fmt::format("lrclib 请求失败 (尝试 {}): {}", n + 1, answer.error()));
    // Only the last attempt's error is kept for the returned text.
    last_error = std::move(answer.error());
  }
  return std::unexpected(fmt::format("网络请求失败: {}", last_error));
}

}  // namespace audiary::media
