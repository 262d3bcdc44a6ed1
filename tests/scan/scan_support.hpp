/*
 * Gives the scan tests a common harness built from three parts: files and seeded WAV noise are
 * written into temporary libraries, RecordingApp collects every event the scan emits with its
 * parsed payload, and StderrCapture collects the log lines. run_scan joins these: it captures
 * stderr, calls scan_library once with the app's handle, and returns outcome, events, log and pool
 * size together in a ScanRun. check_event_grammar walks that event list against the fixed order of
 * progress rows. read_cache, write_cache and stored let tests compare the scan's tracks with what
 * library.json holds.
 */
#pragma once
// Shared helpers of the scan tests: temporary libraries, a WAV writer, an application stand-in that
// records events (and can act on them), stderr capture and event decoding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "host/app.hpp"
#include "library_records/library_cache.hpp"
#include "library_records/track.hpp"
#include "library_store/library_json.hpp"
#include "scan/scan.hpp"
#include "support/temp_dir.hpp"

namespace audiary::records {
// gtest finds this overload through the type's namespace and uses it to print a TrackV2 in failure
// messages as its debug text rather than raw bytes.
inline void PrintTo(const TrackV2& t, std::ostream* os) { *os << track_v2_debug_text(t); }
}  // namespace audiary::records

namespace audiary::scan {
// Prints a ScanFailure in assertion output as {path, message}.
inline void PrintTo(const ScanFailure& f, std::ostream* os) { *os << "{" << f.path << ", " << f.message << "}"; }
}  // namespace audiary::scan

namespace audiary::scan::testing {

namespace stdfs = std::filesystem;

using TempDir = test_support::TempLibrary;

// Parent folders are created first, so a test may name a deep path directly; any stream failure
// throws, so a broken setup is not mistaken for a scan result.
inline void put_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.native());
}

// Returns the whole file as raw bytes; a file that cannot be opened reads as an empty string.
inline std::string get_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends the low `bytes` bytes of v, least significant first: v = 0x12345678 with bytes = 2
// appends 0x78 then 0x56, and the higher bytes are dropped.
inline void put_le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16-bit mono PCM WAV file of `seconds` of seeded noise: each seed gives other audio, so another
// acoustic id.
inline std::string wav_noise(std::uint32_t seed, double seconds = 1.0, std::uint32_t rate = 8000) {
  // The frame count is truncated toward zero: the defaults give 1.0 * 8000 = 8000 frames, i.e.
  // 16000 data bytes at two bytes per sample.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string s = "RIFF";
  // The RIFF size counts everything after this field: the 36 header bytes that follow plus the
  // data, so 36 + 16000 = 16036 with the defaults.
  put_le(s, 36 + frames * 2, 4);
  s += "WAVEfmt ";
  // A 16-byte fmt body; byte rate is rate * 2 and block align is 2 because each frame is one
  // 16-bit sample.
  put_le(s, 16, 4);
  put_le(s, 1, 2);  // PCM
  put_le(s, 1, 2);  // mono
  put_le(s, rate, 4);
  put_le(s, rate * 2, 4);
  put_le(s, 2, 2);
  put_le(s, 16, 2);
  s += "data";
  put_le(s, frames * 2, 4);
  // A fixed seed makes the engine repeat its sequence, so one seed always produces the same file
  // within one build; the cast to uint16_t keeps the two's-complement bits of negative samples for
  // put_le.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-12000, 12000);
  for (std::uint32_t i = 0; i < frames; ++i) put_le(s, static_cast<std::uint16_t>(dist(gen)), 2);
  return s;
}

// A library file of generated audio.
inline void put_wav(const stdfs::path& p, std::uint32_t seed, double seconds = 1.0) {
  // Uses the default 8000 Hz rate; only the seed and length can vary.
  put_file(p, wav_noise(seed, seconds));
}

// A payload that does not parse is kept as a default json::Value after a test failure has been
// recorded.
struct Event {
  std::string name;
  json::Value payload;
};

// The application as the scan sees it: records every event and hands it to an optional hook, which
// runs on the emitting thread before the event is recorded.
class RecordingApp final : public host::App {
 public:
  // A parse failure is reported without aborting, so the scan keeps running. The hook runs before
  // the lock is taken, so it can call events() without deadlocking, but it must cope with being
  // called from several threads at once. Always returns true.
  bool emit(std::string_view event, std::string payload_json) override {
    auto parsed = json::parse_value(payload_json);
    if (!parsed) ADD_FAILURE() << "event payload does not parse: " << payload_json;
    Event e{std::string(event), parsed ? std::move(*parsed) : json::Value()};
    if (hook) hook(e);
    // emit can be called concurrently from the pool's threads; the mutex keeps events_ consistent.
    std::lock_guard<std::mutex> l(mutex_);
    events_.push_back(std::move(e));
    return true;
  }
  // No managed state, no folder ever picked, and a fixed page origin.
  void* managed_state() override { return nullptr; }
  std::optional<std::string> pick_folder(std::string_view, const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::string page_origin() const override { return "app://localhost"; }

  // Returns a copy taken under the lock, so a caller can inspect it while scan threads may still
  // be emitting.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
  }
  // The handle holds this object's address, so the app must outlive every use of the handle.
  host::AppHandle handle() { return host::AppHandle(this); }

  // Not guarded by the mutex: set it before the scan starts emitting.
  std::function<void(const Event&)> hook;

 private:
  // mutable so the const events() can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Standard error of the code under test, lines split. Captures the process's fd 2, so lines written
// by the pool's threads are caught too.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  // Ends the capture if lines() was never reached, e.g. after an exception, so later output is not
  // left redirected.
  ~StderrCapture() {
    if (!done_) ::testing::internal::GetCapturedStderr();
  }
  // Ends the capture, so call it only once. A trailing newline adds no empty last line: "a\n"
  // gives {"a"}, while "a\n\nb" gives {"a", "", "b"}.
  std::vector<std::string> lines() {
    done_ = true;
    std::string all = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < all.size()) {
      std::size_t end = all.find('\n', i);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(i, end - i));
      i = end + 1;
    }
    return out;
  }

 private:
  bool done_ = false;
};

inline std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// Throws with the parser's error text, so a malformed file fails the test loudly instead of
// yielding an empty cache.
inline records::LibraryCacheV2 read_cache(const stdfs::path& file) {
  auto parsed = records::library_cache_v2_from_json(get_file(file));
  if (!parsed) throw std::runtime_error("library.json does not parse: " + parsed.error().text());
  return std::move(*parsed);
}

// `file` is <root>/_data/library.json: written through the library's own writer, its folder made first.
inline void write_cache(const stdfs::path& file, const records::LibraryCacheV2& cache) {
  // write_library_json takes the library root, which is reached by stepping up twice from
  // <root>/_data/library.json; any other layout would write elsewhere.
  stdfs::create_directories(file.parent_path());
  if (auto w = library_store::write_library_json(file.parent_path().parent_path(), cache); !w)
    throw std::runtime_error("cannot write cache: " + w.error());
}

// The record without its in-memory codes, as it reads back from library.json.
inline records::TrackV2 stored(const records::TrackV2& t) {
  // Clearing the fingerprint lets EXPECT_EQ against read_cache results compare only what the file
  // holds.
  records::TrackV2 c = clone_track(t);
  c.fingerprint.reset();
  return c;
}
inline std::vector<records::TrackV2> stored(const std::vector<records::TrackV2>& ts) {
  std::vector<records::TrackV2> out;
  for (const auto& t : ts) out.push_back(stored(t));
  return out;
}

// Returns the first record whose rel_path matches, or nullptr; the pointer stays valid only while
// the vector is unchanged.
inline const records::TrackV2* find_track(const std::vector<records::TrackV2>& ts, std::string_view rel) {
  for (const auto& t : ts) {
    if (t.rel_path == rel) return &t;
  }
  return nullptr;
}

// Runs a scan with events recorded and stderr captured.
struct ScanRun {
  // Holds scan_library's error text when the scan failed.
  std::expected<ScanOutcome, std::string> outcome;
  std::vector<Event> events;
  std::vector<std::string> log;
  std::uint64_t threads = 0;  // the pool's size while this scan ran

  // Throws with the scan's error text instead of dereferencing an empty expected.
  const ScanOutcome& ok() const {
    if (!outcome) throw std::runtime_error("scan failed: " + outcome.error());
    return *outcome;
  }
  // Events without a "phase" member are skipped; matches keep their recorded order.
  std::vector<Event> phase(std::string_view name) const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.payload.contains("phase") && e.payload["phase"] == name) out.push_back(e);
    }
    return out;
  }
  std::size_t checkpoints() const { return count_starting(log, "[DEBUG] checkpoint saved:"); }
};

// Without an app a local one records the events. A passed app keeps events from earlier runs,
// because events_ is never cleared. The pool size is read before the scan, and the capture spans
// only scan_library, so the log holds this scan's output.
inline ScanRun run_scan(const std::string& root, RecordingApp* app = nullptr) {
  RecordingApp own;
  RecordingApp& a = app != nullptr ? *app : own;
  host::AppHandle handle = a.handle();
  ScanRun run;
  run.threads = pool_thread_count();
  StderrCapture capture;
  run.outcome = scan_library(root, &handle);
  run.log = capture.lines();
  run.events = a.events();
  return run;
}

}  // namespace audiary::scan::testing

namespace audiary::scan::testing {

// Names in the order v iterates them; the member-order checks below depend on that order.
inline std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// One driver row: the six members in order, path null, a time stamp.
inline void expect_driver_row(const Event& e, std::string_view phase, std::uint64_t current, std::uint64_t total,
                              std::string_view message) {
  // Prints the whole payload alongside any failure in this row.
  SCOPED_TRACE(e.payload.dump());
  EXPECT_EQ(e.name, "scan_detail_progress");
  EXPECT_EQ(keys_of(e.payload),
            (std::vector<std::string>{"phase", "current", "total", "path", "message", "timestamp"}));
  EXPECT_EQ(e.payload.value("phase", ""), phase);
  // The 999999 defaults make a missing member fail unless that value was expected.
  EXPECT_EQ(e.payload.value("current", std::uint64_t{999999}), current);
  EXPECT_EQ(e.payload.value("total", std::uint64_t{999999}), total);
  EXPECT_TRUE(e.payload["path"].is_null());
  EXPECT_EQ(e.payload.value("message", ""), message);
  EXPECT_TRUE(e.payload["timestamp"].is_number_unsigned());
}

struct Grammar {
  std::vector<Event> fingerprint_files;  // rows 5 and 6
  std::vector<Event> acoustid_files;     // rows 9 and 10
};

// Checks the whole sequence 1 2 3 4 (5|6)* 7 8 (9|10)* 11 12 of one scan and gives back the per-file
// rows. Per-file "current" values must be a permutation of their range.
inline Grammar check_event_grammar(const std::vector<Event>& events, std::uint64_t threads, std::uint64_t n,
                                   std::uint64_t n_f, std::uint64_t n_a, std::uint64_t m, std::uint64_t added,
                                   std::uint64_t modified, std::uint64_t removed) {
  // The eight fixed driver rows plus one row per file: n_f = 2 and n_a = 3 expect 13 events. On a
  // count mismatch nothing else is checked, because indexing by the expected layout could run past
  // the end.
  Grammar g;
  const std::size_t expected = 8 + n_f + n_a;
  EXPECT_EQ(events.size(), expected);
  if (events.size() != expected) return g;
  std::size_t i = 0;
  expect_driver_row(events[i++], "start", 0, 0, "开始扫描...");
  expect_driver_row(events[i++], "listing", 0, 0, "正在扫描目录...");
  expect_driver_row(events[i++], "listing", n, n, "Found " + std::to_string(n) + " audio files");
  expect_driver_row(events[i++], "fingerprint", 0, n_f,
                    n_f > 0 ? "需要计算指纹 " + std::to_string(n_f) + " 文件(使用 " + std::to_string(threads) + " 线程)"
                            : std::string("所有文件指纹已存在"));
  // Sized n_f + 1 so a current value indexes it directly, with slot 0 unused. With n_f = 3,
  // currents 2, 1, 3 pass, while 1, 1, 3 fails on the repeat.
  std::vector<bool> hit(n_f + 1, false);
  for (std::uint64_t k = 0; k < n_f; ++k) {
    const Event& e = events[i++];
    SCOPED_TRACE(e.payload.dump());
    // Per-file fingerprint rows carry five members with no timestamp, unlike driver rows.
    EXPECT_EQ(keys_of(e.payload), (std::vector<std::string>{"phase", "current", "total", "path", "message"}));
    EXPECT_EQ(e.payload.value("phase", ""), "fingerprint");
    const auto c = e.payload.value("current", std::uint64_t{0});
    EXPECT_TRUE(c >= 1 && c <= n_f && !hit[c]);
    if (c >= 1 && c <= n_f) hit[c] = true;
    EXPECT_EQ(e.payload.value("total", std::uint64_t{0}), n_f);
    EXPECT_TRUE(e.payload["path"].is_string());
    g.fingerprint_files.push_back(e);
  }
  expect_driver_row(events[i++], "fingerprint", n_f, n_f,
                    "指纹计算完成 " + std::to_string(n_f) + "/" + std::to_string(n_f));
  // The acoustid count starts after files that need no work: n = 10 and n_a = 3 give base 7, a
  // driver row of 7/10, and file rows whose current lies in 8..10, marked at seen[1..3].
  const std::uint64_t base = n - n_a;
  expect_driver_row(events[i++], "acoustid", base, n,
                    n_a > 0 ? "需要计算 " + std::to_string(n_a) + " 个声纹(使用 " + std::to_string(threads) + " 线程)"
                            : std::string("无需计算声纹"));
  std::vector<bool> seen(n_a + 1, false);
  for (std::uint64_t k = 0; k < n_a; ++k) {
    const Event& e = events[i++];
    SCOPED_TRACE(e.payload.dump());
    EXPECT_EQ(keys_of(e.payload),
              (std::vector<std::string>{"phase", "current", "total", "path", "message", "timestamp"}));
    EXPECT_EQ(e.payload.value("phase", ""), "acoustid");
    const auto c = e.payload.value("current", std::uint64_t{0});
    // c > base is tested before c - base is used, so a small c cannot wrap the unsigned index.
    EXPECT_TRUE(c > base && c <= n && !seen[c - base]);
    if (c > base && c <= n) seen[c - base] = true;
    EXPECT_EQ(e.payload.value("total", std::uint64_t{0}), n);
    EXPECT_TRUE(e.payload["path"].is_string());
    g.acoustid_files.push_back(e);
  }
  expect_driver_row(events[i++], "acoustid", n, n, "声纹计算完成 " + std::to_string(n) + "/" + std::to_string(n));
  // The final row counts the tracks in the outcome, which can differ from the files found.
  expect_driver_row(events[i++], "complete", m, m,
                    "Added " + std::to_string(added) + " tracks, modified " + std::to_string(modified) +
                        ", removed " + std::to_string(removed));
  return g;
}

// Takes n, track count and change counts from the outcome; ok() throws first if the scan failed.
inline Grammar check_event_grammar(const ScanRun& run, std::uint64_t n_f, std::uint64_t n_a) {
  const auto& o = run.ok();
  return check_event_grammar(run.events, run.threads, o.total_found, n_f, n_a, o.tracks.size(), o.added, o.modified,
                             o.removed);
}

}  // namespace audiary::scan::testing
