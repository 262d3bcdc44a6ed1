// A library root text holding U+0000, end to end: the kernel reads a path only up to its NUL, so
// storing it would make "/" (or a parent of the library) the root and open every file to the player.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "host/testing/fake_app.hpp"
#include "main/library_root.hpp"
#include "main/shell.hpp"
#include "media/library_fixture.hpp"
#include "media/media_server.hpp"
#include "support/temp_dir.hpp"

namespace audiary::media {
namespace {

using testing::LibraryFixture;
using testing::percent_encode;

const ServerIdentity kIdentity{"t0k", "127.0.0.1:8080", "app://localhost"};

int media_status(main::AppState& state, const std::string& path) {
  auto root = main::library_root_copy(state);
  const MediaRequest request{"GET", "/t0k/music?path=" + percent_encode(path), {{"Host", kIdentity.authority}}};
  return handle_media_request(request, root ? std::optional(*root) : std::nullopt, kIdentity,
                              [](std::string_view) {})
      .status;
}

TEST(LibraryRootWithNul, SaveSettingsNeverMovesTheStoredRoot) {
  LibraryFixture lib;
  test_support::TempDir appdata("audiary-nul-root");
  ::setenv("XDG_CONFIG_HOME", appdata.text().c_str(), 1);

  main::AppState state;
  main::CommandTable table;
  main::register_commands(table);
  host::testing::FakeApp app(&state);
  auto call = [&](const char* name, const std::string& args) {
    auto reply = std::make_shared<host::testing::CapturedReply>();
    main::dispatch_invoke(table, state, app.handle(), host::Invocation{name, args, {"main"}, reply});
    return reply->wait().value_or(host::testing::CapturedReply::Answer{false, "<no answer>"});
  };
  auto save = [&](const std::string& root_json) {
    return call("save_settings", R"({"next":{"libraryRoot":)" + root_json + "}}");
  };

  // The report's case, before any root was stored: the file keeps the text, the root stays unset.
  auto a = save(R"("/\u0000/home/me/Music")");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(main::library_root_copy(state).error(), "library root not set");
  EXPECT_EQ(media_status(state, "/etc/passwd"), 403);

  ASSERT_TRUE(save(json::Value(lib.root().native()).dump()).ok);
  ASSERT_EQ(main::library_root_copy(state).value(), lib.root());
  const std::string forms[] = {
      R"("/\u0000/home/me/Music")",
      R"("\u0000")",
      json::Value(lib.root().native() + std::string("\0/x", 3)).dump(),
      json::Value((lib.base() / "outside").native() + std::string("\0", 1)).dump(),
      json::Value(std::string("/\0", 2) + lib.root().native()).dump(),
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    a = save(form);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(main::library_root_copy(state).value(), lib.root());
    EXPECT_EQ(media_status(state, "/etc/passwd"), 403);
    EXPECT_EQ(media_status(state, lib.outside("secret.mp3")), 403);
    EXPECT_EQ(media_status(state, lib.path("a.mp3")), 200);
    // Loading the file that now holds the text changes nothing either.
    a = call("load_settings", "{}");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, R"({"libraryRoot":)" + form + "}");
    EXPECT_EQ(main::library_root_copy(state).value(), lib.root());
  }
}

}  // namespace
}  // namespace audiary::media
