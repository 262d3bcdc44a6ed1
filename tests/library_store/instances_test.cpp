// Other processes on one library: a second instance editing at the same time, one killed while it
// holds the library's lock, and a journal far larger than any memory it should take.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"
#include "scan/cache_commands.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace audiary::library_store {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempLibrary;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string track(std::size_t i) { return fmt::format("t{:05}.mp3", i); }

// library.json with `n` tracks titled "original", their files in the root; answers its SHA-256.
std::string make_library(const stdfs::path& root, std::size_t n) {
  stdfs::create_directories(root / "_data");
  records::LibraryCacheV2 cache;
  for (std::size_t i = 0; i < n; ++i) {
    records::TrackV2 t;
    t.rel_path = t.name = track(i);
    t.abs_path = (root / t.rel_path).native();
    t.id = records::compute_track_id(t.rel_path);
    t.file_hash = t.id;
    t.title = "original";
    t.source = "scanned";
    std::ofstream(root / t.rel_path) << i;
    cache.tracks.push_back(std::move(t));
  }
  auto digest = write_library_json(root, cache);
  EXPECT_TRUE(digest) << digest.error();
  return digest ? *digest : std::string();
}

// A child process of instance_child with its standard input and output on pipes of ours.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;  // the write end of its input, the read end of its output

  explicit Child(const std::vector<std::string>& args)
      : Child(std::vector<std::string>{INSTANCE_CHILD_PATH}, args) {}
  // `program` is the program and its first arguments (another user's way of starting the child).
  Child(const std::vector<std::string>& program, const std::vector<std::string>& args) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Child() {
    close_input();
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
  void close_input() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  // Everything it prints until it ends its output (or `until` has been printed).
  std::string read(std::string_view until = {}) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((until.empty() || text.find(until) == std::string::npos) &&
           (n = ::read(out, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
};

// Adds the numbers of `out`, one a line, to `acked`; false when a line holds anything else or the
// last one has no line break (the child ended in the middle of a line).
bool acked_numbers(std::string_view out, std::set<std::size_t>& acked) {
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string_view::npos) return false;
    const std::string_view line = out.substr(at, end - at);
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (line.empty() || ec != std::errc() || ptr != line.data() + line.size()) return false;
    acked.insert(n);
    at = end + 1;
  }
  return true;
}

// Whether some process holds the library's lock now.
bool lock_held(const stdfs::path& root) {
  const int fd = ::open((root / "_data" / "library.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Two instances retitle tracks of one library at the same time, each change followed by folds of
// its own; every change either answered ok is there after a restart, in the file and as loaded. The
// library's lock name holds a file, or something that is no lock (a folder, a FIFO, a link to a file
// outside): that goes aside for a fresh lock, which both instances take.
TEST(Instances, TwoEditingAtOnceLoseNoAcknowledgedChange) {
  constexpr std::size_t kEach = 30;
  enum class Lock { missing, folder, fifo, link_out };
  const struct {
    Lock lock;
    const char* what;
  } kinds[] = {
      {Lock::missing, "no lock file yet"},
      {Lock::folder, "a folder at the lock's name"},
      {Lock::fifo, "a FIFO at the lock's name"},
      {Lock::link_out, "a link at the lock's name to a file outside"},
  };
  for (const auto& kind : kinds) {
    std::size_t lost_total = 0, acked_total = 0;
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(std::string(kind.what) + ", trial " + std::to_string(trial));
      test_support::TempDir dir;
      const stdfs::path root = dir / "lib", outside = dir / "outside.lock";
      make_library(root, 2 * kEach);
      const stdfs::path lock = root / "_data" / "library.lock";
      std::ofstream(outside) << "not the library's";
      switch (kind.lock) {
        case Lock::missing:
          break;
        case Lock::folder:
          stdfs::create_directories(lock / "inside");
          break;
        case Lock::fifo:
          ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
          break;
        case Lock::link_out:
          stdfs::create_symlink(outside, lock);
          break;
      }
      Child a({"edit", root.native(), "0", std::to_string(kEach)});
      Child b({"edit", root.native(), std::to_string(kEach), std::to_string(kEach)});
      ASSERT_GT(a.pid, 0);
      ASSERT_GT(b.pid, 0);
      a.close_input();  // both start now
      b.close_input();
      std::set<std::size_t> acked;
      for (Child* c : {&a, &b}) {
        const std::string out = c->read();
        EXPECT_TRUE(acked_numbers(out, acked)) << "the child printed: " << out;
        const int status = c->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      }
      EXPECT_EQ(acked.size(), 2 * kEach) << "every change was made";

      // The restart: this process has not used the library yet.
      auto loaded = scan::load_library_cache(root.native());
      ASSERT_TRUE(loaded && *loaded) << (loaded ? "no library" : loaded.error());
      auto on_disk = records::library_cache_v2_from_json(slurp(root / "_data" / "library.json"));
      ASSERT_TRUE(on_disk);
      std::vector<std::string> lost_loaded, lost_on_disk;
      for (std::size_t i : acked) {
        const std::string want = fmt::format("edited {}", i);
        if ((*loaded)->tracks.at(i).title != want) lost_loaded.push_back(track(i));
        if (on_disk->tracks.at(i).title != want) lost_on_disk.push_back(track(i));
      }
      EXPECT_EQ(lost_loaded, std::vector<std::string>{});
      EXPECT_EQ(lost_on_disk, std::vector<std::string>{});
      lost_total += lost_loaded.size();
      acked_total += acked.size();

      // What stood at the lock's name was moved aside whole, never followed, and a lock file took its place.
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(lock))) << "no lock file";
      std::vector<stdfs::path> aside;
      for (const auto& e : stdfs::directory_iterator(root / "_data"))
        if (e.path().filename().native().starts_with("library.lock.corrupt-")) aside.push_back(e.path());
      EXPECT_EQ(aside.size(), kind.lock == Lock::missing ? 0u : 1u);
      if (kind.lock == Lock::folder && aside.size() == 1) {
        EXPECT_TRUE(stdfs::is_directory(aside[0] / "inside"));
      }
      EXPECT_EQ(slurp(outside), "not the library's");
      for_tests::forget_all();
    }
    std::printf("%s: %zu of %zu acknowledged edits lost\n", kind.what, lost_total, acked_total);
  }
}

// Where the lock cannot be taken even so (a data folder this user may not change, whose lock name is a
// folder, beside a journal and a library file the user may write), nothing is written: every change
// is refused with the reason, and the library is still read.
TEST(Instances, WhereTheLockCannotBeTakenNoChangeIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  test_support::TempDir dir;
  stdfs::permissions(dir.path(), stdfs::perms::owner_all | stdfs::perms::group_read |
                                     stdfs::perms::group_exec | stdfs::perms::others_read |
                                     stdfs::perms::others_exec);
  const stdfs::path root = dir / "lib";
  const std::string digest = make_library(root, 2);
  const stdfs::path data = root / "_data";
  stdfs::create_directory(data / "library.lock");
  { std::ofstream(data / kLibraryJournalName, std::ios::binary) << header_line(digest); }
  for (const char* name : {"library.json", kLibraryJournalName})
    stdfs::permissions(
        data / name, stdfs::perms::all &
                         ~(stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec));
  const std::string file_before = slurp(data / "library.json"),
                    journal_before = slurp(data / kLibraryJournalName);
  const stdfs::path child = dir / "instance_child";
  stdfs::copy_file(INSTANCE_CHILD_PATH, child);
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups", child.native()};
  {
    Child probe(as_nobody, {});
    if (probe.pid <= 0) GTEST_SKIP() << "cannot start setpriv";
    probe.close_input();
    probe.read();
    const int status = probe.wait();
    // Without arguments the child ends with 2: it could be started as nobody.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) GTEST_SKIP() << "cannot run as nobody here";
  }
  Child tried(as_nobody, {"try", root.native()});
  ASSERT_GT(tried.pid, 0);
  tried.close_input();
  const std::string out = tried.read();
  const int status = tried.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string refused = "lock library failed: Permission denied (os error 13)";
  EXPECT_EQ(out, "read 2\nchange " + refused + "\ndrop " + refused + "\nflush ok\n");
  EXPECT_EQ(slurp(data / "library.json"), file_before);
  EXPECT_EQ(slurp(data / kLibraryJournalName), journal_before);
  EXPECT_TRUE(stdfs::is_directory(data / "library.lock"));
}

// An instance killed while it holds the library's lock (in the middle of a change) holds nothing
// any more: the next one goes ahead, and the change the killed one had recorded is kept.
TEST(Instances, ALockOfAKilledInstanceIsNotHeld) {
  TempLibrary lib;
  const stdfs::path root = lib.path();
  make_library(root, 2);
  Child holder({"hold", root.native()});
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(holder.read("held\n"), "held\n");
  EXPECT_TRUE(lock_held(root)) << "an instance in the middle of a change holds the library's lock";
  ::kill(holder.pid, SIGKILL);
  holder.wait();
  ASSERT_FALSE(lock_held(root)) << "the lock of a killed instance is gone";

  auto u =
      update_library_entry(root, track(1), root / track(1), [](records::TrackV2& e) { e.title = "next"; });
  ASSERT_TRUE(u && u->index) << (u ? "no entry" : u.error());
  auto loaded = scan::load_library_cache(root.native());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->tracks.at(0).title, "held");
  EXPECT_EQ((*loaded)->tracks.at(1).title, "next");
  for_tests::forget_all();
}

// The process returns from main and exit() runs the destructors of static objects while the library
// is still in use (by the background fold, here by a change made from a destructor that runs last):
// the library's files are still found, the change is made and folded.
TEST(Instances, TheLibraryIsStillUsableWhileTheProcessExits) {
  TempLibrary lib;
  const stdfs::path root = lib.path();
  make_library(root, 2);
  Child child({"exit", root.native()});
  ASSERT_GT(child.pid, 0);
  child.close_input();
  const std::string out = child.read();
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(out, "changed\n");
  auto on_disk = records::library_cache_v2_from_json(slurp(root / "_data" / "library.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->tracks.at(0).title, "at exit");
  EXPECT_FALSE(stdfs::exists(root / "_data" / kLibraryJournalName));
}

// The first load of the library in a process of its own: how many tracks it lists and its peak
// resident memory, or what the child said when it failed.
struct FirstLoad {
  std::size_t tracks = 0;
  long peak_kib = 0;
  std::string error;
};
FirstLoad first_load(const stdfs::path& root) {
  Child loader({"load", root.native()});
  if (loader.pid <= 0) return {.error = "no child"};
  loader.close_input();
  const std::string out = loader.read();
  const int status = loader.wait();
  FirstLoad load;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%zu %ld", &load.tracks, &load.peak_kib) != 2)
    load.error = "the load answered: " + out;
  return load;
}

// A journal of 3 GiB (a hole: no disk used) that holds its header and then no line break: the first
// load stops at the damaged record without reading it all into memory.
TEST(Instances, AHugeDamagedJournalIsNotReadIntoMemory) {
  constexpr std::uintmax_t kJournalBytes = 3ull << 30;
  TempLibrary lib;
  const stdfs::path root = lib.path();
  const std::string digest = make_library(root, 2);
  const stdfs::path journal = root / "_data" / kLibraryJournalName;
  { std::ofstream(journal, std::ios::binary) << header_line(digest); }
  stdfs::resize_file(journal, kJournalBytes);
  const FirstLoad load = first_load(root);
  ASSERT_TRUE(load.error.empty()) << load.error;
  EXPECT_EQ(load.tracks, 2u);
  EXPECT_LT(load.peak_kib, 512L << 10) << "peak resident memory of the load, KiB";
  EXPECT_FALSE(stdfs::exists(journal)) << "the damaged journal was folded away";
}

// A journal of 600,000 cancel records (20 MiB) that name no record: the first load holds none of
// them in memory, and folds the journal away.
TEST(Instances, ALongRunOfCancelRecordsIsNotHeldInMemory) {
  constexpr std::size_t kCancels = 600'000;
  TempLibrary lib;
  const stdfs::path root = lib.path();
  const std::string digest = make_library(root, 2);
  const stdfs::path journal = root / "_data" / kLibraryJournalName;
  {
    std::ofstream out(journal, std::ios::binary);
    out << header_line(digest);
    for (std::size_t i = 0; i < kCancels; ++i) out << cancel_line(fmt::format("{:016x}", i));
  }
  const FirstLoad load = first_load(root);
  ASSERT_TRUE(load.error.empty()) << load.error;
  EXPECT_EQ(load.tracks, 2u);
  EXPECT_LT(load.peak_kib, 160L << 10) << "peak resident memory of the load, KiB";
  EXPECT_FALSE(stdfs::exists(journal)) << "the journal was folded away";
}

}  // namespace
}  // namespace audiary::library_store
