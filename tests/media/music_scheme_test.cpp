// The music scheme through a thin adapter: URI and headers in; status, headers and body out.
#include "media/music_scheme.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/testing/fake_app.hpp"
#include "main/app_state.hpp"
#include "media/library_fixture.hpp"

namespace audiary::media {
namespace {

using testing::LibraryFixture;
using testing::percent_encode;

// Flattened response: an inline text body is copied, and a file-range body is read back into
// bytes, so every check compares plain strings.
struct Answer {
  int status;
  host::Headers headers;
  std::string body;
};

class MusicSchemeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, lib_ then state_ then app_, so app_ gets a constructed
  // state_. The body can then store lib_.root() as the library root before any request is made.
  MusicSchemeTest() : app_(&state_) { **state_.library_root.lock() = lib_.root(); }

  // Wraps the call as a GET with the given headers; headers default to none, which is the plain
  // whole-file request.
  Answer ask(const std::string& uri, host::Headers headers = {}) {
    auto response = handle_music_scheme_request(app_.handle(), host::SchemeRequest{"GET", uri, std::move(headers)});
    Answer a{response.status, response.headers, {}};
    if (auto* text = std::get_if<std::string>(&response.body)) {
      a.body = *text;
    } else {
      const auto& range = std::get<host::FileRange>(response.body);
      a.body = testing::read_range(range);
      EXPECT_EQ(a.body.size(), range.length) << "the range runs past the file";
    }
    return a;
  }
  // The full path goes percent-encoded into the single path key, so separators, spaces and
  // non-ASCII names reach the handler intact.
  std::string uri(const std::string& path) { return "music://localhost/?path=" + percent_encode(path); }

  LibraryFixture lib_;
  main::AppState state_;
  host::testing::FakeApp app_;
};

// a.mp3 is 1000 bytes, and bytes=0-99 is end-inclusive, so the reply is 206 with Content-Range
// bytes 0-99/1000 and Content-Length 99 - 0 + 1 = 100.
TEST_F(MusicSchemeTest, ServesWholeFilesAndRanges) {
  const std::string song = lib_.content("a.mp3");
  auto whole = ask(uri(lib_.path("a.mp3")));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers,
            (host::Headers{{"Content-Type", "audio/mpeg"}, {"Accept-Ranges", "bytes"}, {"Content-Length", "1000"}}));
  EXPECT_EQ(whole.body, song);

  auto part = ask(uri(lib_.path("a.mp3")), {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers, (host::Headers{{"Content-Type", "audio/mpeg"},
                                         {"Accept-Ranges", "bytes"},
                                         {"Content-Range", "bytes 0-99/1000"},
                                         {"Content-Length", "100"}}));
  EXPECT_EQ(part.body, song.substr(0, 100));
}

// Each row gives the expected status and the expected slice as start and length. Every 200 row
// expects all 1000 bytes, so an unusable Range header is ignored and the whole file is sent. The
// header name matches without regard to case, a suffix of -10 gives bytes 990 to 999, and with two
// Range headers only the first is used.
TEST_F(MusicSchemeTest, RangeTable) {
  const std::string song = lib_.content("a.mp3");
  struct Case {
    host::Headers headers;
    int status;
    std::size_t start, length;
  } cases[] = {
      {{{"range", "bytes=100-199"}}, 206, 100, 100},
      {{{"Range", "bytes=-10"}}, 206, 990, 10},
      {{{"Range", "\tbytes=5-9\t"}}, 206, 5, 5},            // a tab is allowed, and trimmed
      {{{"Range", "bytes=5-9\xC2\xA0"}}, 200, 0, 1000},     // a byte above 126: no range
      {{{"Range", "bytes=5-9\x7F"}}, 200, 0, 1000},
      {{{"Range", "bytes=5-9\n"}}, 200, 0, 1000},
      {{{"Range", "bytes=1000-"}}, 200, 0, 1000},
      {{{"Range", "bytes=0-1,5-6"}}, 200, 0, 1000},
      {{{"Range", "bytes=0-9"}, {"Range", "bytes=10-19"}}, 206, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().second);
    auto a = ask(uri(lib_.path("a.mp3")), c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, song.substr(c.start, c.length));
  }
}

// A zero-byte file has no byte a range can name, so bytes=0- still gets 200 with Content-Length 0.
TEST_F(MusicSchemeTest, EmptyFile) {
  for (const char* range : {"", "bytes=0-"}) {
    host::Headers h;
    // The empty entry stands for sending no Range header at all.
    if (*range) h.emplace_back("Range", range);
    auto a = ask(uri(lib_.path("empty.wav")), h);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers,
              (host::Headers{{"Content-Type", "audio/wav"}, {"Accept-Ranges", "bytes"}, {"Content-Length", "0"}}));
    EXPECT_EQ(a.body, "");
  }
}

// 400 marks a query the handler cannot read. 404 marks a path that is empty, absent, not a regular
// file or carrying a NUL. 403 marks one that resolves outside the library root. Links are judged
// by where they lead, and only the first path key counts.
TEST_F(MusicSchemeTest, FailuresAreBareStatuses) {
  const std::string a_mp3 = percent_encode(lib_.path("a.mp3"));
  struct Case {
    std::string name, uri;
    int status;
  } cases[] = {
      {"no query", "music://localhost/", 400},
      {"empty query", "music://localhost/?", 400},
      {"encoded key", "music://localhost/?p%61th=" + a_mp3, 400},  // keys are compared as written
      {"no equals", "music://localhost/?path", 400},
      {"first path wins", uri(lib_.path("missing.mp3")) + "&path=" + a_mp3, 404},
      {"skips pieces", "music://localhost/?x&a=1&path=" + a_mp3 + "&path=zz", 200},
      {"empty path", "music://localhost/?path=", 404},
      {"missing", uri(lib_.path("missing.mp3")), 404},
      {"folder", uri(lib_.path("Album")), 404},
      {"fifo", uri(lib_.path("pipe.mp3")), 404},
      {"nul", uri(lib_.path("a.mp3")) + "%00", 404},
      {"outside", uri(lib_.outside("secret.mp3")), 403},
      {"neighbour folder", uri((lib_.base() / "Music2" / "a.mp3").string()), 403},
      {"link out", uri(lib_.path("link.mp3")), 403},
      {"link in", uri(lib_.path("Album/inner-link.mp3")), 200},
      {"chinese", uri(lib_.path("你好.ogg")), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ask(c.uri);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.headers, host::Headers{});
      EXPECT_EQ(a.body, "");
    }
  }
}

// The root is read on each request: clearing it gives 403, setting it again gives 200, and a
// poisoned root also gives 403 with no headers.
TEST_F(MusicSchemeTest, NoRootOrPoisonedRootIsForbidden) {
  **state_.library_root.lock() = std::nullopt;
  EXPECT_EQ(ask(uri(lib_.path("a.mp3"))).status, 403);
  **state_.library_root.lock() = lib_.root();
  EXPECT_EQ(ask(uri(lib_.path("a.mp3"))).status, 200);
  state_.library_root.poison_for_test();
  auto a = ask(uri(lib_.path("a.mp3")));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.headers, host::Headers{});
}

}  // namespace
}  // namespace audiary::media
