#pragma once
// Lyric search in the web lyric service: GET {service}/api/search?q=...&artist=..., three attempts
// with growing waits, answers kept when their length is near the track's and ordered by closeness.
// The only place where the program talks to a server on the internet.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "media/diagnostics.hpp"

namespace audiary::media {

// The product's service; only the test host is ever pointed elsewhere.
inline constexpr std::string_view kLyricServiceAddress = "https://lrclib.net";

// Where and how patiently to ask. The command uses these values; tests shorten them.
struct LyricService {
  std::string address{kLyricServiceAddress};  // an https origin, or http on a loopback address
  std::chrono::milliseconds total_timeout{30000};   // per attempt, the whole exchange
  std::chrono::milliseconds connect_timeout{15000};  // per attempt
  std::chrono::milliseconds wait_unit{1000};         // before attempt n (n = 1, 2): unit x 2^n
};

struct LyricQuery {
  std::string track_name;
  std::optional<std::string> artist_name;  // sent as `artist` whenever given, the empty text included
  std::optional<double> duration;          // never sent; drives the filter and the order
};

struct LyricSearchResult {
  std::int64_t id = 0;
  std::string name;
  std::string track_name;
  std::string artist_name;
  std::string album_name;
  double duration = 0;
  bool instrumental = false;
  std::optional<std::string> plain_lyrics;
  std::optional<std::string> synced_lyrics;
  friend bool operator==(const LyricSearchResult&, const LyricSearchResult&) = default;
};

// Largest bodies read: a 2xx answer (parsed) and any other answer (logged, at most 1 KiB of it).
inline constexpr std::size_t kLyricBodyCap = 8u << 20;
inline constexpr std::size_t kLyricErrorBodyCap = 64u << 10;
inline constexpr std::size_t kLyricLoggedBodyCap = 1u << 10;

// The libcurl protocol list the address allows: "https", or "http" for a loopback host (tests);
// anything else is refused with a text naming the address.
std::expected<std::string, std::string> lyric_service_protocol(std::string_view address);

// application/x-www-form-urlencoded as browsers write it: letters, digits and *-._ as they are, space
// as "+", every other byte as %XX in upper case.
std::string form_urlencode(std::string_view text);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string http_status_text(long code);

// One element of the service's answer; none when a required member is missing or of the wrong kind.
std::optional<LyricSearchResult> lyric_result_from_value(const json::Value& element);
// The elements of an answer: a top-level array, or the array in `results`; otherwise none.
std::vector<LyricSearchResult> lyric_results_from_answer(const json::Value& answer);
// Keeps the results within 10 s of `duration` (both ends included), nearest first, ties in order.
void keep_near_duration(std::vector<LyricSearchResult>& results, double duration);
json::Value lyric_results_to_json(const std::vector<LyricSearchResult>& results);

// The whole search: the attempts, the decoding and the filter. Fails with the texts the page shows
// ("网络请求失败: {}" around the last attempt's error, "创建 HTTP 客户端失败: {}").
std::expected<std::vector<LyricSearchResult>, std::string> search_lyrics(const LyricQuery& query,
                                                                         const LyricService& service,
                                                                         const LogSink& log = log_to_stderr);

}  // namespace audiary::media
