// The decision for one request, without the transport: exact header lists and diagnostic lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/library_fixture.hpp"
#include "media/media_server.hpp"

namespace audiary::media {
namespace {

using testing::LibraryFixture;
using testing::percent_encode;

// Token, authority and origin that every decided request is checked against; decide() sends the
// authority as the Host header.
const ServerIdentity kIdentity{"t0k", "127.0.0.1:8080", "app://localhost"};

// What one decision produced: the reply and every diagnostic line handed to the log callback, in
// order.
struct Decided {
  MediaReply reply;
  std::vector<std::string> log;
};

// Puts the Host header first and the extra headers after it in their order; the callback copies
// each string_view into a string, so the lines outlive the call.
Decided decide(const std::string& target, host::Headers extra, const std::optional<std::filesystem::path>& root,
               const std::string& method = "GET") {
  host::Headers headers{{"Host", kIdentity.authority}};
  for (auto& h : extra) headers.push_back(std::move(h));
  Decided d;
  d.reply = handle_media_request(MediaRequest{method, target, headers}, root, kIdentity,
                                 [&](std::string_view line) { d.log.emplace_back(line); });
  return d;
}

// Builds the target the page sends: the token segment, music, and the percent-encoded absolute
// path as the one query value.
std::string music(const std::string& path) { return "/t0k/music?path=" + percent_encode(path); }

TEST(MediaRequest, PartialReplyHasTheHeadersInOrder) {
  LibraryFixture lib;
  // bytes=100-199 is inclusive at both ends, so 100 bytes from offset 100 of the 1000-byte file:
  // Content-Range 100-199/1000 and Content-Length 100.
  auto d = decide(music(lib.path("a.mp3")), {{"Range", "bytes=100-199"}}, lib.root());
  EXPECT_EQ(d.reply.status, 206);
  // Content-Range leads only on a partial reply; the other headers follow in the same order as on
  // a whole reply.
  const host::Headers expected{
      {"Content-Range", "bytes 100-199/1000"},
      {"Content-Length", "100"},
      {"Access-Control-Allow-Origin", "app://localhost"},
      {"Access-Control-Expose-Headers", "Content-Range,Accept-Ranges,Content-Length"},
      {"Accept-Ranges", "bytes"},
      {"Content-Type", "audio/mpeg"},
  };
  EXPECT_EQ(d.reply.headers, expected);
  ASSERT_TRUE(d.reply.body);
  // The body must yield exactly bytes 100 to 199 of the file, so the offsets are checked and not
  // just the headers.
  EXPECT_EQ(testing::read_range(*d.reply.body), lib.content("a.mp3").substr(100, 100));
  // Two lines per served request: the path check, then the serving line, which gives the whole
  // file size rather than the range length.
  const std::vector<std::string> log{
      "[music-server] Path check: exists=true, is_file=true, path='" + lib.path("a.mp3") + "'",
      "[music-server] Serving file '" + lib.path("a.mp3") + "' with mime 'audio/mpeg' (size: 1000 bytes)",
  };
  EXPECT_EQ(d.log, log);
}

TEST(MediaRequest, WholeReplyHasTheHeadersInOrder) {
  LibraryFixture lib;
  // With no Range header the reply is 200 with no Content-Range; .lrc goes out as UTF-8 text, 13
  // bytes in the fixture.
  auto d = decide(music(lib.path("song.lrc")), {}, lib.root());
  EXPECT_EQ(d.reply.status, 200);
  const host::Headers expected{
      {"Content-Length", "13"},
      {"Access-Control-Allow-Origin", "app://localhost"},
      {"Access-Control-Expose-Headers", "Content-Range,Accept-Ranges,Content-Length"},
      {"Accept-Ranges", "bytes"},
      {"Content-Type", "text/plain; charset=utf-8"},
  };
  EXPECT_EQ(d.reply.headers, expected);
  ASSERT_TRUE(d.reply.body);
  EXPECT_EQ(testing::read_range(*d.reply.body), lib.content("song.lrc"));
}

TEST(MediaRequest, FailuresAnswerAndLogAsDefined) {
  LibraryFixture lib;
  // Error replies carry the page's origin, so the page can read their status (a missing lyric file).
  const host::Headers text_plain{{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "app://localhost"}};
  // A file whose name holds a real newline; the newline-in-a-name case appends /.. to it, so
  // resolving fails with Not a directory and the log shows the newline escaped.
  lib.write("line\nbreak.mp3", "x");
  // status is the expected code; bare means no headers at all, otherwise exactly text_plain; log
  // is the exact list of diagnostic lines.
  struct Case {
    std::string name;
    std::string method, target;
    bool with_root;
    int status;
    bool bare;
    std::vector<std::string> log;
  } cases[] = {
      {"post", "POST", music(lib.path("a.mp3")), true, 404, true, {}},
      {"capital path", "GET", "/t0k/Music?path=x", true, 404, true, {}},
      {"no token", "GET", "/music?path=x", true, 404, true, {}},
      {"no query", "GET", "/t0k/music", true, 400, false,
       {"[music-server] Missing path parameter in request: /music"}},
      {"empty path", "GET", "/t0k/music?path=", true, 404, false,
       {"[music-server] Path check: exists=false, is_file=false, path=''",
        "[music-server] Failed to canonicalize path '': Invalid argument (os error 22)"}},
      {"outside", "GET", music(lib.outside("secret.mp3")), true, 403, false,
       {"[music-server] Path check: exists=true, is_file=true, path='" + lib.outside("secret.mp3") + "'",
        "[music-server] Path '" + lib.outside("secret.mp3") + "' is outside library root '" +
            lib.root().string() + "'"}},
      {"no root", "GET", music(lib.path("a.mp3")), false, 403, false,
       {"[music-server] Path check: exists=true, is_file=true, path='" + lib.path("a.mp3") + "'",
        "[music-server] Library root not set"}},
      {"folder", "GET", music(lib.path("Album")), true, 404, false,
       {"[music-server] Path check: exists=true, is_file=false, path='" + lib.path("Album") + "'",
        "[music-server] Failed to open file '" + lib.path("Album") + "': Is a directory (os error 21)"}},
      // Request text never starts a line of its own: control characters are escaped.
      {"forged line", "GET", "/t0k/music?path=x%0A%5Bmusic-server%5D%20Serving%1B", true, 404, false,
       {"[music-server] Path check: exists=false, is_file=false, path='x\\n[music-server] Serving\\u001b'",
        "[music-server] Failed to canonicalize path 'x\\n[music-server] Serving\\u001b': "
        "No such file or directory (os error 2)"}},
      {"raw control in target", "GET", "/t0k/music?\r\n", true, 400, false,
       {"[music-server] Missing path parameter in request: /music?\\r\\n"}},
      {"newline in a name", "GET", music(lib.path("line\nbreak.mp3") + "/.."), true, 404, false,
       {"[music-server] Path check: exists=false, is_file=false, path='" + lib.root().string() +
            "/line\\nbreak.mp3/..'",
        "[music-server] Failed to canonicalize path '" + lib.root().string() +
            "/line\\nbreak.mp3/..': Not a directory (os error 20)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // with_root false passes std::nullopt, which answers 403 with Library root not set, even for a
    // file inside the fixture.
    auto d = decide(c.target, {}, c.with_root ? std::optional(lib.root()) : std::nullopt, c.method);
    EXPECT_EQ(d.reply.status, c.status);
    EXPECT_EQ(d.reply.headers, c.bare ? host::Headers{} : text_plain);
    EXPECT_FALSE(d.reply.body);
    EXPECT_EQ(d.log, c.log);
  }
  // The answer to a request whose handling failed inside the server.
  const MediaReply failed = error_reply(500, kIdentity);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers, text_plain);
  EXPECT_FALSE(failed.body);
}

TEST(MediaRequest, ServedFileWithNewlineInItsNameLogsOneLinePerStep) {
  LibraryFixture lib;
  // The name holds a real newline; the file is still served, and both log lines show it as
  // backslash and n.
  lib.write("a\nb.mp3", "abc");
  auto d = decide(music(lib.path("a\nb.mp3")), {}, lib.root());
  EXPECT_EQ(d.reply.status, 200);
  // The displayed path is the root, a slash and the name with its newline escaped.
  const std::string shown = lib.root().string() + "/a\\nb.mp3";
  const std::vector<std::string> log{
      "[music-server] Path check: exists=true, is_file=true, path='" + shown + "'",
      "[music-server] Serving file '" + shown + "' with mime 'audio/mpeg' (size: 3 bytes)",
  };
  EXPECT_EQ(d.log, log);
}

// A NUL would cut the path short for the kernel: "a.mp3\0/../secret" would name a.mp3.
TEST(MediaRequest, PathWithNulIsNeverOpened) {
  LibraryFixture lib;
  // The encoded path of an existing file followed by %00; decoding gives a.mp3 and then a NUL,
  // which must answer 404 with no body instead of serving a.mp3.
  auto d = decide("/t0k/music?path=" + percent_encode(lib.path("a.mp3")) + "%00", {}, lib.root());
  EXPECT_EQ(d.reply.status, 404);
  EXPECT_FALSE(d.reply.body);
}

TEST(MediaRequest, HostMustBeOurOwnAddress) {
  LibraryFixture lib;
  const std::string target = music(lib.path("a.mp3"));
  // The Host name matches without case, but another name for the same address, another port, no
  // Host at all or a second Host header each answer 404.
  struct Case {
    host::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "127.0.0.1:8080"}}, 200},
      {{{"host", "127.0.0.1:8080"}}, 200},
      {{}, 404},
      {{{"Host", "localhost:8080"}}, 404},
      {{{"Host", "evil.example:8080"}}, 404},
      {{{"Host", "127.0.0.1:8081"}}, 404},
      {{{"Host", "127.0.0.1:8080"}, {"Host", "evil.example"}}, 404},
  };
  for (const auto& c : cases) {
    // Called directly rather than through decide() so each case controls the whole header list,
    // including having no Host.
    auto reply = handle_media_request(MediaRequest{"GET", target, c.headers}, lib.root(), kIdentity,
                                      [](std::string_view) {});
    // The failure message names the last Host value tried, or says no Host.
    EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "no Host" : c.headers.back().second);
  }
}

}  // namespace
}  // namespace audiary::media
