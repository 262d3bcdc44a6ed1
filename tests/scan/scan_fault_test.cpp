// Scans in a process of their own: one run as a user who cannot read part of the library, and scans
// killed at random moments.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "scan_support.hpp"
#include "support/child_process.hpp"

namespace audiary::scan::testing {

using records::library_cache_v2_from_json;
using records::track_v2_from_json;
using records::TrackV2;
namespace {

using test_support::spawn_child;
using test_support::wait_for_child;

// Runs to the end; the child's standard output.
std::string run_child(const std::vector<std::string>& args, const TempDir& scratch, int* status = nullptr) {
  const auto out = scratch / "child.out";
  const auto err = scratch / "child.err";
  pid_t pid = spawn_child(args, out, err);
  if (pid < 0) throw std::runtime_error("spawn failed");
  const int st = wait_for_child(pid);
  if (status != nullptr) *status = st;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ADD_FAILURE() << "child failed: " << get_file(err);
  return get_file(out);
}

json::Value outcome_json(const std::string& text) {
  auto v = json::parse_value(text);
  if (!v) throw std::runtime_error("child output does not parse: " + text);
  return std::move(*v);
}

std::vector<TrackV2> tracks_of(const json::Value& outcome) {
  std::vector<TrackV2> out;
  auto text = json::to_compact(outcome["tracks"]).value();
  json::Reader r(text);
  EXPECT_TRUE(r.begin_array());
  for (;;) {
    auto more = r.next_element();
    if (!more || !*more) break;
    auto t = track_v2_from_json(r);
    if (!t) throw std::runtime_error("bad track in child output");
    out.push_back(std::move(*t));
  }
  return out;
}

void chmod_or_throw(const stdfs::path& p, mode_t mode) {
  if (::chmod(p.c_str(), mode) != 0) throw std::runtime_error("chmod failed: " + p.native());
}

// Root reads every folder whatever its mode, so the scan runs as nobody for the folders it must not
// read: one it cannot open at all, and one it can list but whose files it cannot look at.
TEST(ScanFaults, FolderTheScanCannotReadKeepsItsRecordsAndTheWalkGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  chmod_or_throw(dir.path(), 0755);
  const auto lib = dir / "lib";
  put_wav(lib / "a" / "1.wav", 1);
  put_wav(lib / "locked" / "2.wav", 2);
  put_wav(lib / "listonly" / "3.wav", 3);
  put_wav(lib / "z" / "4.wav", 4);
  auto first = run_scan(lib.native()).ok();
  ASSERT_EQ(first.tracks.size(), 4u);

  const auto child = dir / "scan_child";
  stdfs::copy_file(SCAN_CHILD_PATH, child);
  chmod_or_throw(child, 0755);
  chmod_or_throw(lib / "locked", 0700);
  chmod_or_throw(lib / "listonly", 0744);
  chmod_or_throw(lib / "_data", 0777);
  chmod_or_throw(lib / "_data" / "library.json", 0666);

  TempDir scratch;
  chmod_or_throw(scratch.path(), 0777);
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups"};
  {
    auto probe = as_nobody;
    probe.push_back(child.native());
    int status = 0;
    pid_t pid = spawn_child(probe, scratch / "probe.out", scratch / "probe.err");
    if (pid < 0) GTEST_SKIP() << "cannot start setpriv";
    status = wait_for_child(pid);
    // Without arguments the child prints its usage and ends with 2: it could be started as nobody.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) GTEST_SKIP() << "cannot run as nobody here";
  }
  auto args = as_nobody;
  args.push_back(child.native());
  args.push_back(lib.native());
  auto outcome = outcome_json(run_child(args, scratch));
  chmod_or_throw(lib / "locked", 0755);
  chmod_or_throw(lib / "listonly", 0755);

  ASSERT_EQ(outcome["ok"], true) << outcome.dump();
  // Found: 1.wav, 3.wav (listed, though its metadata cannot be read) and 4.wav after the locked folder.
  EXPECT_EQ(outcome["totalFound"], 3);
  EXPECT_EQ(outcome["added"], 0);
  EXPECT_EQ(outcome["modified"], 0);
  EXPECT_EQ(outcome["removed"], 0);
  EXPECT_EQ(outcome["failures"], json::Value::array());
  EXPECT_EQ(tracks_of(outcome), stored(first.tracks));
  EXPECT_EQ(read_cache(lib / "_data" / "library.json").tracks.size(), 4u);
}

// The process may end at any moment. Whatever it leaves must parse, and the next scan must keep
// every acoustic id that a checkpoint had saved.
TEST(ScanFaults, ScanKilledAtRandomMomentsLeavesAReadableCacheAndKeepsSavedWork) {
  TempDir dir;
  const auto lib = dir / "lib";
  constexpr std::uint32_t kFiles = 24;
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    put_wav(lib / ("d" + std::to_string(i % 3)) / (std::to_string(i) + ".wav"), i, 3.0);
  }
  TempDir scratch;
  const std::vector<std::string> args = {SCAN_CHILD_PATH, lib.native(), "--threads", "2", "--fast-clock"};

  // One whole run tells how long a scan takes on this machine; the kills are spread over it.
  const auto start = std::chrono::steady_clock::now();
  auto full = outcome_json(run_child(args, scratch));
  const auto whole = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(full["ok"], true);
  ASSERT_EQ(full["tracks"].size(), kFiles);

  std::mt19937 gen(20240601);
  std::uniform_real_distribution<double> when(0.0, 1.1);
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    stdfs::remove_all(lib / "_data");
    pid_t pid = spawn_child(args, scratch / "killed.out", scratch / "killed.err");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(whole * when(gen)));
    ::kill(pid, SIGKILL);
    wait_for_child(pid);

    std::map<std::string, std::string> saved;  // relPath -> acoustic id
    std::size_t records = 0;
    const auto cache_file = lib / "_data" / "library.json";
    if (stdfs::exists(cache_file)) {
      auto cache = library_cache_v2_from_json(get_file(cache_file));
      ASSERT_TRUE(cache.has_value()) << cache.error().text();
      records = cache->tracks.size();
      for (const auto& t : cache->tracks) {
        if (!t.acoust_id.empty()) saved[t.rel_path] = t.acoust_id;
      }
    }

    auto next = run_scan(lib.native());
    const auto& o = next.ok();
    ASSERT_EQ(o.tracks.size(), kFiles);
    for (const auto& [rel, id] : saved) {
      const TrackV2* t = find_track(o.tracks, rel);
      ASSERT_NE(t, nullptr) << rel;
      EXPECT_EQ(t->acoust_id, id) << rel;
    }
    for (const auto& t : o.tracks) EXPECT_EQ(t.acoust_id.size(), 16u) << t.rel_path;
    // Work already saved is not repeated: saved records skip the content pass, saved ids the acoustic.
    EXPECT_EQ(o.added, kFiles - records);
    auto acoustid_start = next.phase("acoustid").at(0).payload;
    EXPECT_EQ(acoustid_start["current"], saved.size());
    RecordProperty("trial" + std::to_string(trial), std::to_string(records) + " records, " +
                                                         std::to_string(saved.size()) + " acoustic ids");
  }
}

}  // namespace
}  // namespace audiary::scan::testing
