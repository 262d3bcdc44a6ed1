/*
 * Tests how the library root is stored and how paths from the page are judged against it. The
 * fixture builds a fresh tree for each test under a per-process temp folder: music with sub and
 * a.mp3, a sibling music2 with its own a.mp3, link pointing at music, and music/escape.mp3
 * pointing out to music2/a.mp3. Each test also gets a new AppState with no root, so cases go
 * through set_library_root before anything that needs a root. The path checks are plain functions
 * given a root. The hold, copy and require calls go through the lock in AppState, which an
 * exception can poison.
 */
#include "main/library_root.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/testing/fake_app.hpp"

namespace audiary::main {
namespace {

namespace stdfs = std::filesystem;

class LibraryRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical makes expected paths match canonicalized results even when the temp folder is
    // reached through a link; the pid keeps test processes running at the same time apart.
    base_ = stdfs::canonical(stdfs::temp_directory_path()) / ("audiary-root-" + std::to_string(::getpid()));
    // Clears whatever an earlier run with the same pid left behind, so the creates below do not
    // fail on existing entries.
    stdfs::remove_all(base_);
    stdfs::create_directories(base_ / "music" / "sub");
    stdfs::create_directories(base_ / "music2");
    std::ofstream(base_ / "music" / "a.mp3") << "x";
    std::ofstream(base_ / "music2" / "a.mp3") << "x";
    // link gives a second spelling of music, and escape.mp3 sits inside the root by name while its
    // target lies outside it.
    stdfs::create_directory_symlink(base_ / "music", base_ / "link");
    stdfs::create_symlink(base_ / "music2" / "a.mp3", base_ / "music" / "escape.mp3");
  }
  void TearDown() override { stdfs::remove_all(base_); }
  stdfs::path base_;
  AppState state_;
};

TEST_F(LibraryRoot, SetStoresCanonicalFolderAndKeepsPreviousOnFailure) {
  EXPECT_EQ(library_root_copy(state_).error(), "library root not set");
  // Both the link and the trailing slash are resolved, so the stored root is the canonical music
  // folder.
  ASSERT_TRUE(set_library_root(state_, (base_ / "link").string() + "/"));
  EXPECT_EQ(*library_root_copy(state_), base_ / "music");
  using namespace std::string_literals;
  // A NUL would make the system see only the text before it ("/" here).
  for (std::string bad : {(base_ / "music" / "a.mp3").string(), (base_ / "missing").string(), std::string(),
                          "/\0"s + (base_ / "music").string(), (base_ / "music").string() + "\0/x"s}) {
    // A file, a missing folder, an empty string and NUL-cut names all fail with the same message,
    // and the loop ends with the earlier root still stored.
    EXPECT_EQ(set_library_root(state_, bad).error(), "library root is not a directory") << bad;
  }
  EXPECT_EQ(*library_root_copy(state_), base_ / "music");
}

TEST_F(LibraryRoot, RelativeRootIsTakenFromWorkingFolder) {
  auto old = stdfs::current_path();
  stdfs::current_path(base_);
  auto r = set_library_root(state_, "music2");
  // The working folder is restored before the ASSERT, because a failing ASSERT returns at once and
  // would leave later tests in base_.
  stdfs::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(*library_root_copy(state_), base_ / "music2");
}

// music2 starts with the same letters as music, so a plain text-prefix test would wrongly accept
// it; links and ".." are resolved before the comparison.
TEST_F(LibraryRoot, PathCheckComparesWholeComponents) {
  const auto root = base_ / "music";
  struct Case {
    stdfs::path path;
    const char* error;  // nullptr: inside
  };
  const Case cases[] = {
      {base_ / "music" / "a.mp3", nullptr},
      {base_ / "music", nullptr},
      {base_ / "music" / "sub" / ".." / "a.mp3", nullptr},
      {base_ / "link" / "a.mp3", nullptr},
      {base_ / "music2" / "a.mp3", "path not under library root"},
      {base_ / "music" / "escape.mp3", "path not under library root"},
      // A NUL cuts the path for the system: ".../music/a.mp3" would be checked, another name acted on.
      {(base_ / "music" / "a.mp3").string() + std::string("\0.lrc", 5),
       "canonicalize failed: Invalid argument (os error 22)"},
      {std::string("/\0", 2) + (base_ / "music" / "a.mp3").string(),
       "canonicalize failed: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto r = check_path_under_root(c.path.string(), root);
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.path;
    } else {
      // r.error() is only evaluated when r failed, so the message is never read from a success.
      EXPECT_TRUE(r) << c.path << " " << (r ? "" : r.error());
    }
  }
  auto missing = check_path_under_root((base_ / "music" / "none.mp3").string(), root);
  // starts_with allows the message to carry more text after the system's reason.
  EXPECT_TRUE(missing.error().starts_with("canonicalize failed: No such file or directory (os error 2)"))
      << missing.error();
}

// The folder part of the path is resolved, but the last name is kept as written: a link is judged
// where it sits, a missing last entry is accepted if its folder exists, and a last name of "." or
// ".." is refused.
TEST_F(LibraryRoot, EntryCheckJudgesALinkWhereItStands) {
  const auto root = base_ / "music";
  // l2 points at music/sub, so a ".." after it climbs from sub back up to music, not from music.
  stdfs::create_directory_symlink(base_ / "music" / "sub", base_ / "music" / "l2");
  struct Case {
    std::string path;
    std::string want;  // the entry, or the error text
  };
  const Case cases[] = {
      {(base_ / "music" / "a.mp3").string(), (base_ / "music" / "a.mp3").string()},
      // The link itself, not music2/a.mp3 that it points to.
      {(base_ / "music" / "escape.mp3").string(), (base_ / "music" / "escape.mp3").string()},
      {(base_ / "link" / "a.mp3").string(), (base_ / "music" / "a.mp3").string()},
      // ".." is resolved after the link: l2/.. is music/sub/.. = music.
      {(base_ / "music" / "l2" / ".." / "a.mp3").string(), (base_ / "music" / "a.mp3").string()},
      {(base_ / "music" / "gone.mp3").string(), (base_ / "music" / "gone.mp3").string()},
      {(base_ / "music2" / "a.mp3").string(), "path not under library root"},
      {(base_ / "link").string(), "path not under library root"},
      {(base_ / "music" / "sub" / "..").string(), "path not under library root"},
      {(base_ / "music" / ".").string(), "path not under library root"},
      {(base_ / "music" / "a.mp3").string() + std::string("\0.lrc", 5),
       "canonicalize failed: Invalid argument (os error 22)"},
      {(base_ / "missing" / "a.mp3").string(), "canonicalize failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = check_entry_under_root(c.path, root);
    EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.path;
  }
}

// Existing paths get the full check; for missing ones only the existing part is canonicalized, the
// rest must be plain names, and a trailing slash is dropped.
TEST_F(LibraryRoot, NewPathCheckJudgesWhatWillBeCreated) {
  const auto root = base_ / "music";
  const auto m = base_ / "music";
  // dangling.txt is a link to nothing, and out is a link to music2 placed inside the root.
  stdfs::create_symlink(base_ / "music" / "nowhere", base_ / "music" / "dangling.txt");
  stdfs::create_directory_symlink(base_ / "music2", base_ / "music" / "out");
  struct Case {
    std::string path;
    std::string want;  // the path to act on, or the error text
  };
  const Case cases[] = {
      // Existing entries: the full check, links followed.
      {(m / "a.mp3").string(), (m / "a.mp3").string()},
      {(base_ / "link" / "sub").string(), (m / "sub").string()},
      {m.string() + "/", m.string()},
      {(m / "escape.mp3").string(), "path not under library root"},
      // Missing ones: the deepest existing folder, canonical, and the plain names after it.
      {(m / "new.lrc").string(), (m / "new.lrc").string()},
      {(base_ / "link" / "x" / "y" / "z.txt").string(), (m / "x" / "y" / "z.txt").string()},
      {(m / "sub" / ".." / "n.txt").string(), (m / "n.txt").string()},
      {(m / "x" / "y").string() + "/", (m / "x" / "y").string()},
      {(m / "out" / "new.txt").string(), "path not under library root"},
      {(base_ / "music2" / "new.txt").string(), "path not under library root"},
      {(m / "x" / ".." / ".." / "music2" / "n.txt").string(), "path not under library root"},
      {(m / "x" / "." / "n.txt").string(), "path not under library root"},
      // A write would follow the link to wherever it points.
      {(m / "dangling.txt").string(), "canonicalize failed: No such file or directory (os error 2)"},
      {(m / "a.mp3" / "n.txt").string(), "canonicalize failed: Not a directory (os error 20)"},
      {(m / "new.lrc").string() + std::string("\0", 1), "canonicalize failed: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto r = check_new_path_under_root(c.path, root);
    EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.path;
  }
  // Nothing is created by the check itself.
  EXPECT_FALSE(stdfs::exists(m / "x"));
}

// The order is existence, then UTF-8, then whether a root is set, then containment: gone.mp3 fails
// before any root exists, and the bad-byte name fails although no root is set yet.
TEST_F(LibraryRoot, HeldPathChecksInOrder) {
  const auto song = (base_ / "music" / "a.mp3").string();
  EXPECT_EQ(hold_root_for_path(state_, (base_ / "music" / "gone.mp3").string()).error(),
            "canonicalize failed: No such file or directory (os error 2)");
  EXPECT_EQ(hold_root_for_path(state_, song).error(), "library root not set");
  // The \xFF byte gives a real file whose name cannot be read as UTF-8, so only the UTF-8 rule can
  // reject it.
  std::ofstream(base_ / "music" / "bad\xFF.mp3") << "x";
  EXPECT_EQ(hold_root_for_path(state_, (base_ / "music" / "bad\xFF.mp3").string()).error(),
            "file path contains invalid UTF-8 characters");
  ASSERT_TRUE(set_library_root(state_, (base_ / "music").string()));
  EXPECT_EQ(hold_root_for_path(state_, (base_ / "music2" / "a.mp3").string()).error(), "path not under library root");
  {
    // held keeps the root locked until the end of the block; it reports the canonical file and the
    // root it was judged against.
    auto held = hold_root_for_path(state_, (base_ / "link" / "a.mp3").string());
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->path, base_ / "music" / "a.mp3");
    EXPECT_EQ(held->root.path(), base_ / "music");
  }
  // Succeeds only because leaving the block normally releases the hold without poisoning it.
  EXPECT_TRUE(library_root_copy(state_));
}

// A root named by the page is accepted only if it resolves to exactly the stored root; a folder
// below it or above it is refused.
TEST_F(LibraryRoot, StoredRootIsRequiredWhereThePageNamesTheRoot) {
  EXPECT_EQ(require_stored_root(state_, (base_ / "music").string()).error(), "library root not set");
  ASSERT_TRUE(set_library_root(state_, (base_ / "music").string()));
  struct Case {
    std::string root;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {(base_ / "music").string(), nullptr},
      {(base_ / "link").string() + "/", nullptr},
      {(base_ / "music" / "sub" / "..").string(), nullptr},
      {(base_ / "music2").string(), "path not under library root"},
      {(base_ / "music" / "sub").string(), "path not under library root"},
      {base_.string(), "path not under library root"},
      {(base_ / "music").string() + std::string("\0/x", 3), "path not under library root"},
      {(base_ / "gone").string(), "canonicalize failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = require_stored_root(state_, c.root);
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.root;
    } else {
      ASSERT_TRUE(r) << c.root << " " << r.error();
      EXPECT_EQ(*r, base_ / "music");
    }
  }
}

TEST_F(LibraryRoot, PoisonedLockFailsEveryUser) {
  ASSERT_TRUE(set_library_root(state_, (base_ / "music").string()));
  // Marks the lock as poisoned, so each of the three calls below must report it instead of reading
  // or replacing the root.
  state_.library_root.poison_for_test();
  EXPECT_EQ(library_root_copy(state_).error(), "state poisoned");
  EXPECT_EQ(hold_library_root(state_).error(), "state poisoned");
  EXPECT_EQ(set_library_root(state_, (base_ / "music2").string()).error(), "state poisoned");
}

TEST_F(LibraryRoot, HolderLeavingByExceptionPoisons) {
  ASSERT_TRUE(set_library_root(state_, (base_ / "music").string()));
  try {
    // The hold is still alive when the throw unwinds this block, and that unwinding is what
    // poisons the lock.
    auto held = hold_library_root(state_);
    ASSERT_TRUE(held);
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(library_root_copy(state_).error(), "state poisoned");
}

TEST_F(LibraryRoot, PickerAnswersChosenFolderOrNull) {
  CommandTable table;
  register_library_root_commands(table);
  host::testing::FakeApp app(&state_);
  // FakeApp hands out queued answers in order: first a chosen folder, then a cancel, which the
  // command turns into JSON null.
  app.queue_picker_answer(std::string("/some/folder"));
  app.queue_picker_answer(std::nullopt);
  for (const char* expected : {R"("/some/folder")", "null"}) {
    auto reply = std::make_shared<host::testing::CapturedReply>();
    dispatch_invoke(table, state_, app.handle(), host::Invocation{"pick_library_dir", "{}", {}, reply});
    auto a = reply->wait();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->json, expected);
  }
  // Each invocation opens the picker once with the same title.
  EXPECT_EQ(app.picker_titles(), (std::vector<std::string>{"Choose Music Library Folder", "Choose Music Library Folder"}));
  // The root is neither tested nor stored.
  EXPECT_EQ(library_root_copy(state_).error(), "library root not set");
}

// The picker opens in the stored root, or in the home folder while none is stored or it has gone.
TEST_F(LibraryRoot, PickerStartsInTheStoredRootElseTheHomeFolder) {
  const char* home_before = std::getenv("HOME");
  const std::string saved = home_before ? home_before : "";
  ::setenv("HOME", (base_ / "music2").c_str(), 1);
  CommandTable table;
  register_library_root_commands(table);
  host::testing::FakeApp app(&state_);
  auto pick = [&] {
    auto reply = std::make_shared<host::testing::CapturedReply>();
    dispatch_invoke(table, state_, app.handle(), host::Invocation{"pick_library_dir", "{}", {}, reply});
    // An ASSERT inside the lambda only leaves the lambda, so a failed pick does not skip restoring
    // HOME.
    ASSERT_TRUE(reply->wait());
  };
  pick();
  ASSERT_TRUE(set_library_root(state_, (base_ / "link").string()));
  pick();
  // Deleting the stored root makes the third pick fall back to HOME again; the second started in
  // music because the root stored through link is canonical.
  stdfs::remove_all(base_ / "music");
  pick();
  // HOME is restored, or unset if it was unset, before the EXPECT so a failure cannot leak the
  // changed value into other tests.
  if (home_before)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(app.picker_starts(),
            (std::vector<stdfs::path>{base_ / "music2", base_ / "music", base_ / "music2"}));
}

}  // namespace
}  // namespace audiary::main
