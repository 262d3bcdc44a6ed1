// The lyric search against a stand-in service on loopback (scripted per request), through the search
// core with no waits between attempts, and once through the command with the real waits.
#include "media/lyric_search.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "host/testing/fake_app.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "media/commands.hpp"
#include "media/fake_lyric_service.hpp"

namespace audiary::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeLyricService;

// Before any test starts a thread.
const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct Outcome {
  std::expected<std::vector<LyricSearchResult>, std::string> result;
  std::vector<std::string> log;
};

// No waits between attempts, and the program's own time-outs: an exchange meant to succeed must not
// time out on a loaded machine, or its retry takes the next scripted answer.
LyricService quick(std::string address) {
  LyricService s;
  s.address = std::move(address);
  s.wait_unit = 0ms;
  return s;
}

// Short time-outs, for the exchanges that are meant to run out of time.
LyricService hurried(std::string address, std::chrono::milliseconds total = 1000ms) {
  LyricService s = quick(std::move(address));
  s.total_timeout = total;
  s.connect_timeout = 500ms;
  return s;
}

Outcome search(const LyricService& service, LyricQuery query = {"Song", std::nullopt, std::nullopt}) {
  Outcome o{std::unexpected(std::string("not run")), {}};
  o.result = search_lyrics(query, service, [&](std::string_view line) { o.log.emplace_back(line); });
  return o;
}

// One element of an answer; `instrumental` false unless `extra` brings its own members instead.
std::string element(std::string_view id, double duration, std::string_view extra = ",\"instrumental\":false") {
  return "{\"id\":" + std::string(id) + ",\"name\":\"n\",\"trackName\":\"t\",\"artistName\":\"a\",\"albumName\":\"b\"," +
         "\"duration\":" + std::to_string(duration) + std::string(extra) + "}";
}

std::vector<std::int64_t> ids(const std::vector<LyricSearchResult>& results) {
  std::vector<std::int64_t> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

TEST(LyricSearch, RequestCarriesTheQueryAndOnlyTheAgent) {
  ASSERT_TRUE(curl_ready);
  FakeLyricService service;
  struct Case {
    std::optional<std::string> artist;
    std::string query;
  } cases[] = {
      {std::nullopt, "q=a+b%26c%3Dd%2Be%2F%E4%BD%A0%E5%A5%BD%7E"},
      {"", "q=a+b%26c%3Dd%2Be%2F%E4%BD%A0%E5%A5%BD%7E&artist="},
      {"X*-._ Y", "q=a+b%26c%3Dd%2Be%2F%E4%BD%A0%E5%A5%BD%7E&artist=X*-._+Y"},
  };
  service.script({testing::reply(200, "[]"), testing::reply(200, "[]"), testing::reply(200, "[]")});
  for (const auto& c : cases) {
    auto o = search(quick(service.address()), {"a b&c=d+e/你好~", c.artist, std::nullopt});
    ASSERT_TRUE(o.result) << o.result.error();
  }
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].path(), "/api/search");
    EXPECT_EQ(seen[i].query(), cases[i].query);
    const host::Headers expected{{"Host", "127.0.0.1:" + std::to_string(service.port())},
                                 {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"},
                                 {"Accept", "*/*"}};
    EXPECT_EQ(seen[i].headers, expected);
  }
}

TEST(LyricSearch, AnswerShapes) {
  FakeLyricService service;
  const std::string one = element("1", 100);
  struct Case {
    std::string name, body;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"top-level array", "[" + one + "," + element("2", 100) + "]", {1, 2}},
      {"results member", "{\"results\":[" + element("3", 100) + "],\"other\":1}", {3}},
      {"empty object", "{}", {}},
      {"results null", "{\"results\":null}", {}},
      {"results not a list", "{\"results\":{\"a\":" + one + "}}", {}},
      {"null", "null", {}},
      {"number", "5", {}},
      {"text", "\"x\"", {}},
      {"boolean", "true", {}},
  };
  for (const auto& c : cases) {
    service.script({testing::reply(200, c.body)});
    auto o = search(quick(service.address()));
    ASSERT_TRUE(o.result) << c.name << ": " << o.result.error();
    EXPECT_EQ(ids(*o.result), c.ids) << c.name;
    EXPECT_TRUE(o.log.empty()) << c.name;
  }
  EXPECT_EQ(service.requests().size(), std::size(cases));  // a success is never retried
}

TEST(LyricSearch, ElementRules) {
  struct Case {
    std::string name, element;
    bool kept;
  } cases[] = {
      {"whole", element("7", 1.5), true},
      {"negative id", element("-7", 1), true},
      {"largest id", element("9223372036854775807", 1), true},
      {"id above the signed maximum", element("9223372036854775808", 1), false},
      {"id 12.0", element("12.0", 1), false},
      {"id 1.5", element("1.5", 1), false},
      {"id as text", element("\"12\"", 1), false},
      {"not an object", "[1]", false},
      {"name not text",
       "{\"id\":1,\"name\":5,\"trackName\":\"t\",\"artistName\":\"a\",\"albumName\":\"b\",\"duration\":1,"
       "\"instrumental\":true}",
       false},
      {"album missing",
       "{\"id\":1,\"name\":\"n\",\"trackName\":\"t\",\"artistName\":\"a\",\"duration\":1,\"instrumental\":true}",
       false},
      {"duration as text",
       "{\"id\":1,\"name\":\"n\",\"trackName\":\"t\",\"artistName\":\"a\",\"albumName\":\"b\",\"duration\":\"1\","
       "\"instrumental\":true}",
       false},
      {"instrumental missing", element("1", 1, ""), false},
  };
  for (const auto& c : cases) {
    auto value = json::parse_value(c.element);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(lyric_result_from_value(*value).has_value(), c.kept) << c.name;
  }

  const auto read = [](std::string_view members) {
    auto v = json::parse_value(element("1", 1, members));
    return lyric_result_from_value(*v);
  };
  // instrumental: only true reads as true; lyrics: only texts are kept; unknown members are ignored.
  EXPECT_EQ(read(",\"instrumental\":null")->instrumental, false);
  EXPECT_EQ(read(",\"instrumental\":\"yes\"")->instrumental, false);
  EXPECT_EQ(read(",\"instrumental\":true")->instrumental, true);
  auto lyrics = read(",\"instrumental\":true,\"plainLyrics\":5,\"syncedLyrics\":\"[00:01.00]x\",\"extra\":[1]");
  ASSERT_TRUE(lyrics);
  EXPECT_EQ(lyrics->plain_lyrics, std::nullopt);
  EXPECT_EQ(lyrics->synced_lyrics, "[00:01.00]x");
}

TEST(LyricSearch, DurationFilterAndOrder) {
  FakeLyricService service;
  const std::string body = "[" + element("1", 190) + "," + element("2", 210) + "," + element("3", 210.5) + "," +
                           element("4", 203) + "]";
  struct Case {
    std::optional<double> duration;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {200, {4, 1, 2}},           // 190 and 210 are both 10 s away and keep their order
      {std::nullopt, {1, 2, 3, 4}},  // nothing dropped, the service's order
      {0, {}},
      {-5, {}},
      {205, {4, 2, 3}},
  };
  for (const auto& c : cases) {
    service.script({testing::reply(200, body)});
    auto o = search(quick(service.address()), {"Song", "Artist", c.duration});
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(ids(*o.result), c.ids) << c.duration.value_or(-1);
  }
}

TEST(LyricSearch, FailingStatusesAreRetriedAndReported) {
  FakeLyricService service;
  struct Case {
    int status;
    std::string shown;
  } cases[] = {{404, "404 Not Found"}, {503, "503 Service Unavailable"}, {599, "599 <unknown status code>"}};
  for (const auto& c : cases) {
    service.script({testing::reply(c.status, "down\nfor now"), testing::reply(c.status, "x"),
                    testing::reply(c.status, "")});
    auto o = search(quick(service.address()));
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "网络请求失败: 服务器返回错误: " + c.shown);
    const std::vector<std::string> log{
        "lrclib 返回错误状态码: " + c.shown + ", body: down\\nfor now",
        "lrclib 请求失败 (尝试 1): 服务器返回错误: " + c.shown,
        "lrclib 返回错误状态码: " + c.shown + ", body: x",
        "lrclib 请求失败 (尝试 2): 服务器返回错误: " + c.shown,
        "lrclib 返回错误状态码: " + c.shown + ", body: ",
        "lrclib 请求失败 (尝试 3): 服务器返回错误: " + c.shown,
    };
    EXPECT_EQ(o.log, log);
  }
}

TEST(LyricSearch, SendFailuresCarryTheClientsText) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::refused_port());
  auto o = search(quick(refused));
  ASSERT_FALSE(o.result);
  const std::string prefix = "网络请求失败: 网络请求失败: Failed to connect to 127.0.0.1 port ";
  EXPECT_TRUE(o.result.error().starts_with(prefix)) << o.result.error();
  ASSERT_EQ(o.log.size(), 6u);
  EXPECT_TRUE(o.log[0].starts_with("lrclib 请求失败: Failed to connect")) << o.log[0];
  EXPECT_TRUE(o.log[1].starts_with("lrclib 请求失败 (尝试 1): 网络请求失败: Failed to connect")) << o.log[1];

  // A time-out in connecting (a listener that never completes a handshake), in waiting for the head,
  // and in reading the body after a 200 head: the first two are send failures, the last a body failure.
  testing::FullBacklogListener full;
  FakeLyricService slow;
  slow.script({testing::reply_after(3000ms, "[]"), testing::reply_after(3000ms, "[]"),
               testing::reply_after(3000ms, "[]")});
  FakeLyricService stalled;
  stalled.script({testing::stall_body(1000, 8), testing::stall_body(1000, 8), testing::stall_body(1000, 8)});
  // The client words a connect time-out in one of two ways, depending on which of its checks sees the
  // clock run out first; either is the client's own text, carried through.
  struct Form {
    std::string error_start, detail;
  };
  // The stalled body's time-out must not run out before the head and its 8 bytes have arrived, which
  // on a loaded machine can take a while; the slow head's comes long after its own.
  struct Case {
    std::string name;
    LyricService service;
    std::vector<Form> forms;
  } cases[] = {
      {"full backlog", hurried("http://127.0.0.1:" + std::to_string(full.port())),
       {{"网络请求失败: 网络请求失败: Failed to connect to 127.0.0.1 port", "Timeout was reached"},
        {"网络请求失败: 网络请求失败: Connection timeout after", " ms"}}},
      {"slow head", hurried(slow.address()),
       {{"网络请求失败: 网络请求失败: Operation timed out after", "with 0 bytes received"}}},
      {"stalled body", hurried(stalled.address(), 3000ms),
       {{"网络请求失败: 解析响应失败: Operation timed out after", "with 8 out of 1000 bytes received"}}},
  };
  for (const auto& c : cases) {
    auto r = search(c.service);
    ASSERT_FALSE(r.result) << c.name;
    const std::string& error = r.result.error();
    const bool matched = std::ranges::any_of(c.forms, [&](const Form& f) {
      return error.starts_with(f.error_start) && error.find(f.detail) != std::string::npos;
    });
    EXPECT_TRUE(matched) << c.name << ": " << error;
  }
}

TEST(LyricSearch, BodiesAreReadOnlyUpToTheirCaps) {
  FakeLyricService service;
  // Over 8 MiB: announced (refused before reading) or chunked (stopped at the cap).
  const std::string big(kLyricBodyCap + 1, ' ');
  service.script({testing::reply(200, big), testing::reply_chunked(16u << 20), testing::reply(200, "[1,")});
  auto o = search(quick(service.address()));
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), "网络请求失败: 解析响应失败: EOF while parsing a value at line 1 column 3");
  const std::string over = "解析 lrclib 响应失败: response body larger than 8388608 bytes";
  ASSERT_EQ(o.log.size(), 6u);
  EXPECT_EQ(o.log[0], over);
  EXPECT_EQ(o.log[2], over);
  EXPECT_EQ(o.log[4], "解析 lrclib 响应失败: EOF while parsing a value at line 1 column 3");

  // An error answer is read up to 64 KiB and at most 1 KiB of it is logged, control characters escaped.
  std::string error_body(100 * 1024, 'e');
  error_body[0] = '\x1b';
  service.script({testing::reply(500, error_body), testing::reply(200, "[]")});
  auto e = search(quick(service.address()));
  ASSERT_TRUE(e.result) << e.result.error();
  ASSERT_EQ(e.log.size(), 2u);
  EXPECT_EQ(e.log[0], "lrclib 返回错误状态码: 500 Internal Server Error, body: \\u001b" + std::string(1023, 'e'));
}

TEST(LyricSearch, RedirectsStayWithinTheScheme) {
  FakeLyricService service;
  service.script({testing::redirect(302, "/api/elsewhere?x=1"), testing::reply(200, "[" + element("5", 1) + "]")});
  auto followed = search(quick(service.address()));
  ASSERT_TRUE(followed.result) << followed.result.error();
  EXPECT_EQ(ids(*followed.result), std::vector<std::int64_t>{5});
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[1].target, "/api/elsewhere?x=1");

  service.script({testing::redirect(301, "file:///etc/passwd"), testing::redirect(301, "file:///etc/passwd"),
                  testing::redirect(301, "file:///etc/passwd")});
  auto refused = search(quick(service.address()));
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error().starts_with("网络请求失败: 网络请求失败: ")) << refused.result.error();
  EXPECT_EQ(service.requests().size(), 5u);

  // More than five redirects in a row.
  std::vector<testing::Action> loop(18, testing::redirect(302, "/api/search?again"));
  service.script(loop);
  auto endless = search(quick(service.address()));
  ASSERT_FALSE(endless.result);
  EXPECT_NE(endless.result.error().find("网络请求失败: 网络请求失败: Maximum (5) redirects followed"), std::string::npos)
      << endless.result.error();
}

TEST(LyricSearch, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    std::string address;
    std::optional<std::string> protocol;
  } cases[] = {
      {"https://lrclib.net", "https"},     {"http://127.0.0.1:8080", "http"}, {"http://localhost:1/", "http"},
      {"http://[::1]:9", "http"},          {"http://lrclib.net", std::nullopt}, {"http://127.0.0.1.evil:80", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},   {"file:///etc", std::nullopt},     {"lrclib.net", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = lyric_service_protocol(c.address);
    EXPECT_EQ(p ? std::optional(*p) : std::nullopt, c.protocol) << c.address;
  }
  auto o = search(quick("http://example.com"));
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(),
            "创建 HTTP 客户端失败: the lyric service must be an https address (http only on loopback): "
            "http://example.com");
  EXPECT_TRUE(o.log.empty());
}

TEST(LyricSearch, ReasonPhrases) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(451), "451 Unavailable For Legal Reasons");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

// Through the command, with the waits the program uses: a first attempt that fails is followed by a
// second one no sooner than 2 s later, and the answer keeps every key in its order.
TEST(SearchLyricsCommand, RetriesAfterTheWaitAndAnswersRecords) {
  FakeLyricService service;
  service.script({testing::hang_up(),
                  testing::reply(200, "[" + element("9", 200.5, ",\"instrumental\":false,\"syncedLyrics\":\"[00:01.00]x\"") + "]")});
  LyricService config = quick(service.address());
  config.wait_unit = LyricService{}.wait_unit;
  main::CommandTable table;
  register_commands(table, config);
  main::AppState state;
  host::testing::FakeApp app(&state);

  const auto call = [&](json::Value args) {
    auto reply = std::make_shared<host::testing::CapturedReply>();
    main::dispatch_invoke(table, state, app.handle(), host::Invocation{"search_lyrics", args.dump(), {"main"}, reply});
    return reply->wait(60s).value_or(host::testing::CapturedReply::Answer{false, "<no answer>"});
  };
  auto answer = call(json::Value{{"trackName", "Song"}, {"artistName", nullptr}, {"duration", 200}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json,
            "[{\"id\":9,\"name\":\"n\",\"trackName\":\"t\",\"artistName\":\"a\",\"albumName\":\"b\",\"duration\":200.5,"
            "\"instrumental\":false,\"plainLyrics\":null,\"syncedLyrics\":\"[00:01.00]x\"}]");
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query(), "q=Song");
  EXPECT_GE(seen[1].at - seen[0].at, 2000ms);

  // Argument errors come before any request.
  struct Case {
    json::Value args;
    std::string error;
  } cases[] = {
      {json::Value::object(), "\"invalid args `trackName` for command `search_lyrics`: command search_lyrics missing "
                              "required key trackName\""},
      {json::Value{{"trackName", 5}}, "\"invalid args `trackName` for command `search_lyrics`: invalid type: integer "
                                      "`5`, expected a string\""},
      {json::Value{{"trackName", "x"}, {"duration", "200"}},
       "\"invalid args `duration` for command `search_lyrics`: invalid type: string \\\"200\\\", expected f64\""},
      {json::Value{{"trackName", "x"}, {"artistName", false}},
       "\"invalid args `artistName` for command `search_lyrics`: invalid type: boolean `false`, expected a string\""},
  };
  for (const auto& c : cases) {
    auto a = call(c.args);
    EXPECT_EQ(a.json, c.error);
  }
  EXPECT_EQ(service.requests().size(), 2u);
}

}  // namespace
}  // namespace audiary::media
