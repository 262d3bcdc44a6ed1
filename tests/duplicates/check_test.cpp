// The duplicate check with progress, through the fake shell: events, console, the two files it
// writes, its faults, and what it does when library.json changes while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <random>

#include "acoustid/fingerprint_cache.hpp"
#include "duplicates/commands.hpp"
#include "duplicates/held_codes.hpp"
#include "duplicates/rules.hpp"
#include "duplicates/support.hpp"
#include "library_store/library_json.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {
namespace {

using records::TrackV2;
using testing::canonical;
using testing::file_relations_of;
using testing::get_file;
using testing::Progress;
using testing::put_file;
using testing::RootedState;
using testing::TempLibrary;
using testing::track;
namespace stdfs = std::filesystem;

std::vector<std::uint32_t> codes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint32_t> out(n);
  for (auto& c : out) c = gen() & 0x7fff;
  return out;
}

struct Run {
  std::expected<std::string, std::string> reply;
  std::vector<Progress> events;
  std::string out;
  std::string err;
  nlohmann::json json() const { return canonical(*reply); }
};

// A library whose files are fingerprinted by a table: a path maps to its codes, or fails to decode.
struct CheckLibrary {
  TempLibrary lib{"dup-check"};
  RootedState rooted{lib.path()};
  host::testing::FakeApp app{&rooted.state};
  std::map<std::string, std::vector<std::uint32_t>> decodable;
  std::function<void(const std::string&)> while_fingerprinting;
  std::mutex mutex;
  std::vector<std::string> fingerprinted;

  CheckLibrary() {
    duplicates_testing::fingerprint_file =
        [this](const stdfs::path& p) -> std::expected<acoustid::AcousticFingerprint, std::string> {
      {
        std::lock_guard<std::mutex> l(mutex);
        fingerprinted.push_back(p.native());
      }
      if (while_fingerprinting) while_fingerprinting(p.native());
      auto it = decodable.find(p.native());
      if (it == decodable.end()) return std::unexpected("decode failed");
      return acoustid::AcousticFingerprint{"new-" + p.filename().native(), it->second, 2.5, std::nullopt};
    };
  }
  ~CheckLibrary() {
    duplicates_testing::fingerprint_file = [](const stdfs::path& p) { return acoustid::compute_acoustic_fingerprint(p); };
  }

  std::string at(const std::string& rel) const { return (lib.path() / rel).native(); }
  TrackV2 t(const std::string& rel) const {
    TrackV2 x = track(at(rel));
    x.file_hash = "hash-" + rel;
    return x;
  }
  stdfs::path fingerprints() const { return lib.path() / "_data" / "fingerprints.json"; }
  void cache_fingerprints(std::vector<acoustid::FingerprintData> entries) {
    stdfs::create_directories(lib.path() / "_data");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(acoustid::save_fingerprint_cache(lib.path(), entries));
    ::testing::internal::GetCapturedStdout();
  }
  acoustid::FingerprintMap cached() {
    ::testing::internal::CaptureStdout();
    auto map = acoustid::load_fingerprint_cache(lib.path());
    ::testing::internal::GetCapturedStdout();
    return map;
  }
  Run run() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Run r{find_all_duplicates_with_progress(rooted.state, app.handle()), {}, {}, {}};
    r.err = ::testing::internal::GetCapturedStderr();
    r.out = ::testing::internal::GetCapturedStdout();
    r.events = testing::progress_events(app);
    return r;
  }
};

void expect_event(const Progress& e, std::string_view phase, std::uint64_t current, std::uint64_t total,
                  std::string_view message, std::optional<std::string> group = std::nullopt) {
  EXPECT_EQ(e.phase, phase);
  EXPECT_EQ(e.current, current);
  EXPECT_EQ(e.total, total);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.group_id, group);
}

TEST(DuplicateCheck, StagesEventsAndSaves) {
  CheckLibrary c;
  // 0, 1: a file-name group, fingerprinted now. 2, 3: equal hashes. 4, 5: equal tags; 4's codes and
  // acoustic id come from the cache, 5 cannot be decoded.
  std::vector<TrackV2> tracks{c.t("a/song.mp3"), c.t("b/song.flac"), c.t("c/x.mp3"),
                              c.t("d/y.mp3"),    c.t("e/z.mp3"),     c.t("f/w.mp3")};
  tracks[3].file_hash = tracks[2].file_hash;
  tracks[4].title = "Night";
  tracks[5].title = "night";
  tracks[4].artist = tracks[5].artist = "A";
  testing::write_cache(c.lib.cache_file(), testing::cache_of(std::move(tracks)));
  c.cache_fingerprints({{c.at("e/z.mp3"), "cachedid", codes(30, 4), 9.5, "hash-e/z.mp3"},
                        {"/not/in/library.mp3", "other", codes(5, 5), 1.0, ""}});
  c.decodable[c.at("a/song.mp3")] = codes(40, 1);
  c.decodable[c.at("b/song.flac")] = codes(40, 1);

  auto r = c.run();
  ASSERT_TRUE(r.reply) << r.reply.error();
  const auto threads = std::to_string(scan::pool_thread_count());
  ASSERT_EQ(r.events.size(), 13u);
  expect_event(r.events[0], "scanning", 0, 6, "正在扫描重复文件...");
  expect_event(r.events[1], "scanning", 0, 6, "正在扫描... (0/6)");
  expect_event(r.events[2], "calculating", 0, 2, "正在计算 2 组声纹相似度...");
  expect_event(r.events[3], "calculating", 0, 4, "正在计算 4 个文件的声纹(使用 " + threads + " 线程)...");
  std::set<std::uint64_t> done;
  for (std::size_t k = 4; k < 8; ++k) {
    done.insert(r.events[k].current);
    expect_event(r.events[k], "calculating", r.events[k].current, 4,
                 "正在计算声纹... (" + std::to_string(r.events[k].current) + "/4)");
  }
  EXPECT_EQ(done, (std::set<std::uint64_t>{1, 2, 3, 4}));
  expect_event(r.events[8], "calculating", 4, 4, "正在保存 2 个新计算的声纹数据...");
  expect_event(r.events[9], "calculating", 4, 4, "已保存 2 个新计算的声纹数据");
  const auto reply = r.json();
  const auto& possible = reply["possibleGroups"];
  ASSERT_EQ(possible.size(), 2u);
  expect_event(r.events[10], "calculating", 0, 2, "正在计算第 1/2 组...", possible[0]["groupId"]);
  expect_event(r.events[11], "calculating", 1, 2, "正在计算第 2/2 组...", possible[1]["groupId"]);
  expect_event(r.events[12], "complete", 2, 2, "检测完成：一定重复 1 组，可能重复 2 组");

  // The groups as formed; relations from the codes of the pass.
  EXPECT_EQ(reply["certainGroups"][0]["reason"], "fileHash");
  EXPECT_EQ(possible[0]["reason"], "fileName");
  EXPECT_EQ(possible[0]["tracks"][0]["acoustId"], "");  // as before the pass
  EXPECT_EQ(file_relations_of(possible[0])["0"][0]["similarity"], 1.0);
  EXPECT_EQ(possible[1]["reason"], "metadata");
  EXPECT_EQ(possible[1]["tracks"][0]["acoustId"], "cachedid");  // taken from the cache before grouping
  EXPECT_TRUE(file_relations_of(possible[1])["0"][0]["similarity"].is_null());

  // Both files carry what was computed; library.json only the ids, durations and the index.
  auto cached = c.cached();
  EXPECT_EQ(cached.size(), 4u);
  EXPECT_EQ(cached.at(c.at("a/song.mp3")).file_hash, "hash-a/song.mp3");
  EXPECT_EQ(cached.at(c.at("a/song.mp3")).fingerprint, codes(40, 1));
  auto saved = testing::read_cache(c.lib.cache_file());
  EXPECT_EQ(saved.tracks[0].acoust_id, "new-song.mp3");
  EXPECT_EQ(saved.tracks[0].duration, 2.5);
  EXPECT_EQ(saved.tracks[4].acoust_id, "cachedid");
  EXPECT_EQ(saved.tracks[4].duration, 9.5);
  EXPECT_EQ(saved.tracks[5].acoust_id, "");
  EXPECT_EQ(saved.acoust_index,
            (records::AcoustIndex{{"new-song.mp3", {0}}, {"new-song.flac", {1}}, {"cachedid", {4}}}));
  // Byte for byte what the library's own writer makes of those records, up to the index, whose
  // member order is not defined.
  std::string expected;
  ASSERT_TRUE(records::write_library_cache_json(saved, expected));
  const std::string file = get_file(c.lib.cache_file());
  const auto index_at = expected.find(",\"acoustIndex\":");
  ASSERT_NE(index_at, std::string::npos);
  EXPECT_EQ(file.substr(0, index_at + 1), expected.substr(0, index_at + 1));
  EXPECT_EQ(canonical(file), canonical(expected));

  // The console trail.
  for (const auto* line : {"已有声纹，跳过计算: ", "声纹计算失败: ", "新计算了 2 个文件的声纹", "计算组 ",
                           "  文件 1: ", "，有 fingerprint: false", "已保存 2 个新计算的声纹数据到缓存文件: "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_NE(r.out.find("声纹计算完成: " + c.at("a/song.mp3") + " -> acoust_id=new-song.mp3"), std::string::npos);
  EXPECT_NE(r.out.find("已加载 2 个声纹指纹数据\n已加载 2 个声纹指纹数据\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(DuplicateCheck, NothingNewWritesNothing) {
  struct Case {
    const char* what;
    std::size_t tracks;
    bool cached_pair;  // a file-name pair whose codes are all cached
    std::vector<std::pair<std::uint64_t, std::uint64_t>> scanning;  // scan steps after the start
  };
  const Case cases[] = {
      {"empty library", 0, false, {}},
      {"250 tracks in no group", 250, false, {{0, 250}, {100, 250}, {200, 250}}},
      {"every member already has codes", 2, true, {{0, 2}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    CheckLibrary c;
    std::vector<TrackV2> tracks;
    for (std::size_t i = 0; i < k.tracks; ++i) tracks.push_back(c.t(k.cached_pair ? std::to_string(i) + "/s.mp3" : "t" + std::to_string(i)));
    testing::write_cache(c.lib.cache_file(), testing::cache_of(std::move(tracks)));
    if (k.cached_pair) c.cache_fingerprints({{c.at("0/s.mp3"), "a", codes(9, 1), 1, ""}, {c.at("1/s.mp3"), "b", {}, 1, ""}});
    const std::string before = get_file(c.lib.cache_file());
    const auto mtime = stdfs::last_write_time(c.lib.cache_file());
    auto r = c.run();
    ASSERT_TRUE(r.reply);
    const std::size_t g = k.cached_pair ? 1 : 0;
    ASSERT_EQ(r.events.size(), 2 + k.scanning.size() + (g ? 2 + 2 + 1 : 0));
    expect_event(r.events.front(), "scanning", 0, k.tracks, "正在扫描重复文件...");
    for (std::size_t s = 0; s < k.scanning.size(); ++s) {
      const auto [i, n] = k.scanning[s];
      expect_event(r.events[1 + s], "scanning", i, n, "正在扫描... (" + std::to_string(i) + "/" + std::to_string(n) + ")");
    }
    expect_event(r.events.back(), "complete", g, g, "检测完成：一定重复 0 组，可能重复 " + std::to_string(g) + " 组");
    EXPECT_EQ(get_file(c.lib.cache_file()), before);
    EXPECT_EQ(stdfs::last_write_time(c.lib.cache_file()), mtime);
    EXPECT_TRUE(c.fingerprinted.empty());
    if (k.cached_pair) {
      EXPECT_NE(r.out.find("没有新的声纹数据需要保存"), std::string::npos);
      // An empty code list relates with similarity 0.
      EXPECT_EQ(file_relations_of(r.json()["possibleGroups"][0])["0"][0]["similarity"], 0.0);
    }
  }
}

TEST(DuplicateCheck, UnreadableAndBrokenLibraries) {
  main::AppState none;
  host::testing::FakeApp app;
  EXPECT_EQ(find_all_duplicates_with_progress(none, app.handle()).error(), "library root not set");
  CheckLibrary c;
  auto r = c.run();
  EXPECT_EQ(*r.reply, R"({"certainGroups":[],"possibleGroups":[]})");
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.out, "");
  put_file(c.lib.cache_file(), "[2,1]");
  r = c.run();
  EXPECT_EQ(r.reply.error(), "parse cache failed: invalid length 2, expected struct LibraryCacheV2 with 4 elements at line 1 column 5");
  EXPECT_TRUE(r.events.empty());
}

// A library of one file-name pair that the pass fingerprints.
struct PairLibrary : CheckLibrary {
  PairLibrary() {
    testing::write_cache(lib.cache_file(), testing::cache_of({t("a/s.mp3"), t("b/s.mp3"), t("c/other.mp3")}));
    decodable[at("a/s.mp3")] = codes(12, 1);
    decodable[at("b/s.mp3")] = codes(12, 2);
  }
  std::size_t saved_events(const Run& r) const {
    std::size_t n = 0;
    for (const auto& e : r.events) n += e.message.starts_with("已保存") ? 1 : 0;
    return n;
  }
};

TEST(DuplicateCheck, WriterFaultsAreReportedAndTheReplyStands) {
  {
    SCOPED_TRACE("fingerprints.json is a folder");
    PairLibrary c;
    stdfs::create_directories(c.fingerprints());
    auto r = c.run();
    ASSERT_TRUE(r.reply);
    EXPECT_TRUE(r.err.starts_with("保存声纹指纹缓存失败: ")) << r.err;
    EXPECT_EQ(c.saved_events(r), 1u);
    EXPECT_EQ(testing::read_cache(c.lib.cache_file()).tracks[0].acoust_id, "new-s.mp3");
    EXPECT_EQ(file_relations_of(r.json()["possibleGroups"][0]).size(), 2u);
  }
  {
    SCOPED_TRACE("library.json turns into a folder while the pass runs");
    PairLibrary c;
    c.while_fingerprinting = [&](const std::string&) {
      std::error_code ec;
      if (stdfs::is_regular_file(c.lib.cache_file())) {
        stdfs::remove(c.lib.cache_file(), ec);
        stdfs::create_directory(c.lib.cache_file(), ec);
      }
    };
    auto r = c.run();
    ASSERT_TRUE(r.reply);
    EXPECT_TRUE(r.err.starts_with("保存缓存失败: read failed: Is a directory (os error 21)")) << r.err;
    EXPECT_EQ(c.saved_events(r), 0u);
    EXPECT_EQ(c.cached().size(), 2u);
    EXPECT_TRUE(stdfs::is_directory(c.lib.cache_file()));
  }
  {
    SCOPED_TRACE("library.json is damaged while the pass runs");
    PairLibrary c;
    const std::string damaged = "[2,1,";
    c.while_fingerprinting = [&](const std::string&) { put_file(c.lib.cache_file(), damaged); };
    auto r = c.run();
    ASSERT_TRUE(r.reply);
    EXPECT_TRUE(r.err.starts_with("保存缓存失败: ")) << r.err;
    EXPECT_EQ(c.saved_events(r), 0u);
    // Whatever damaged it is left for the user to see; the codes are still in fingerprints.json.
    EXPECT_EQ(get_file(c.lib.cache_file()), damaged);
    EXPECT_EQ(c.cached().size(), 2u);
  }
}

TEST(DuplicateCheck, ChangesMadeMeanwhileSurvive) {
  PairLibrary c;
  // While the first file is being fingerprinted: a record is edited, a file is replaced (new content
  // hash) and a checkpoint adds a track, as an edit and a scan would.
  std::once_flag once;
  c.while_fingerprinting = [&](const std::string&) {
    std::call_once(once, [&] {
      auto now = testing::read_cache(c.lib.cache_file());
      now.tracks[2].title = "Edited";
      now.tracks[1].file_hash = "replaced";
      TrackV2 added = c.t("d/new.mp3");
      added.acoust_id = "scanned-id";
      now.tracks.push_back(std::move(added));
      ASSERT_TRUE(library_store::write_library_json(c.lib.path(), now));
    });
  };
  auto r = c.run();
  ASSERT_TRUE(r.reply);
  auto saved = testing::read_cache(c.lib.cache_file());
  ASSERT_EQ(saved.tracks.size(), 4u);
  EXPECT_EQ(saved.tracks[0].acoust_id, "new-s.mp3");
  EXPECT_EQ(saved.tracks[1].acoust_id, "");  // made for content that is gone
  EXPECT_EQ(saved.tracks[1].file_hash, "replaced");
  EXPECT_EQ(saved.tracks[2].title, "Edited");
  EXPECT_EQ(saved.acoust_index, (records::AcoustIndex{{"new-s.mp3", {0}}, {"scanned-id", {3}}}));
}

TEST(DuplicateCheck, AnEntryMadeForOtherContentIsRecomputed) {
  PairLibrary c;
  // a/s.mp3's entry was made before the file was replaced; b/s.mp3's predates content hashes.
  c.cache_fingerprints({{c.at("a/s.mp3"), "stale", codes(12, 9), 1, "hash-before"},
                        {c.at("b/s.mp3"), "old", codes(12, 2), 1, ""}});
  auto r = c.run();
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(c.fingerprinted, std::vector<std::string>{c.at("a/s.mp3")});
  auto cached = c.cached();
  EXPECT_EQ(cached.at(c.at("a/s.mp3")).file_hash, "hash-a/s.mp3");
  EXPECT_EQ(cached.at(c.at("a/s.mp3")).fingerprint, codes(12, 1));
  EXPECT_EQ(cached.at(c.at("b/s.mp3")).acoust_id, "old");
  auto saved = testing::read_cache(c.lib.cache_file());
  EXPECT_EQ(saved.tracks[0].acoust_id, "new-s.mp3");
  EXPECT_EQ(saved.tracks[1].acoust_id, "old");
}

// fingerprints.json is read while library.json loads: whichever comes first, and when the library
// arrives midway through the entries, the check answers, prints and writes the same. The file lists
// a path twice (the later entry, made for other content, wins and the file is fingerprinted anew) and
// a path the library does not have.
TEST(DuplicateCheck, EveryOrderOfTheTwoReadsGivesTheSameCheck) {
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    std::once_flag once;
    void open() { std::call_once(once, [&] { p.set_value(); }); }
    // Bounded only so that a fault shows as a failure, not a hang.
    void wait() { EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready); }
  };
  // a: the reader has come far enough; b: the library has been handed to the reader.
  struct Gates {
    Gate a, b;
  };
  using Step = duplicates_testing::CodeStep;
  struct Outcome {
    std::string reply, out, err, events, library, fingerprints;
    std::vector<std::string> fingerprinted;
  };
  auto check = [](const std::function<void(Step, Gates&)>& hold) {
    PairLibrary c;
    acoustid::FingerprintCache file;
    file.fingerprints = {{c.at("a/s.mp3"), "first", codes(12, 5), 1, "hash-a/s.mp3"},
                         {c.at("elsewhere/gone.mp3"), "gone", codes(12, 8), 1, ""},
                         {c.at("a/s.mp3"), "second", codes(12, 6), 1, "hash-before"},
                         {c.at("b/s.mp3"), "old", codes(12, 2), 1, ""},
                         {c.at("c/other.mp3"), "kept", codes(12, 7), 1, "hash-c/other.mp3"}};
    std::string text;
    EXPECT_TRUE(acoustid::write_fingerprint_cache(file, [&](std::string_view s) -> std::expected<void, std::string> {
      text.append(s);
      return {};
    }));
    put_file(c.fingerprints(), text);
    Gates gates;
    if (hold) duplicates_testing::code_step = [&](Step s) { hold(s, gates); };
    auto r = c.run();
    duplicates_testing::code_step = nullptr;
    EXPECT_TRUE(r.reply) << r.reply.error();
    Outcome o{r.reply.value_or(""), r.out, r.err, "", get_file(c.lib.cache_file()), get_file(c.fingerprints()),
              c.fingerprinted};
    for (const auto& e : r.events) {
      o.events += e.phase + " " + std::to_string(e.current) + "/" + std::to_string(e.total) + " " +
                  e.group_id.value_or("-") + " " + e.message + "\n";
    }
    // The temporary root differs from run to run, and with it the group ids (made from the paths)
    // and the time of the save.
    std::vector<std::pair<std::string, std::string>> varying{{c.lib.path().native(), "<root>"}};
    if (r.reply) {
      const auto reply = r.json();
      for (const auto& g : reply["possibleGroups"]) varying.push_back({g["groupId"].get<std::string>(), "<group>"});
    }
    const auto stamp = o.fingerprints.find("\"last_updated\": ");
    if (stamp != std::string::npos) {
      varying.push_back({o.fingerprints.substr(stamp, o.fingerprints.find(',', stamp) - stamp), "<time>"});
    }
    for (std::string* t : {&o.reply, &o.out, &o.library, &o.fingerprints, &o.events}) {
      for (const auto& [from, to] : varying) {
        for (std::size_t at; (at = t->find(from)) != std::string::npos;) t->replace(at, from.size(), to);
      }
    }
    // The pass over the files prints from several threads at once.
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = o.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(o.out.substr(at, nl - at));
    }
    std::sort(lines.begin(), lines.end());
    o.out.clear();
    for (const auto& l : lines) o.out += l + "\n";
    for (auto& f : o.fingerprinted) f = stdfs::path(f).lexically_relative(c.lib.path()).native();
    std::sort(o.fingerprinted.begin(), o.fingerprinted.end());
    return o;
  };

  const Outcome plain = check(nullptr);
  EXPECT_EQ(plain.fingerprinted, std::vector<std::string>{"a/s.mp3"});
  EXPECT_NE(plain.fingerprints.find("\"kept\""), std::string::npos);
  const std::vector<std::pair<std::string, std::function<void(Step, Gates&)>>> orders{
      {"library first",
       [](Step s, Gates& g) {
         if (s == Step::ReaderStarts) g.b.wait();
         if (s == Step::HandedOver) g.b.open();
       }},
      {"codes first",
       [](Step s, Gates& g) {
         if (s == Step::LibraryRead) g.a.wait();
         if (s == Step::ReaderDone) g.a.open();
       }},
      {"library midway",
       // Two entries wait for the library; the later entry of a/s.mp3 comes after the handover.
       [taken = std::make_shared<int>(0)](Step s, Gates& g) {
         if (s == Step::EntryTaken && ++*taken == 2) {
           g.a.open();
           g.b.wait();
         }
         if (s == Step::LibraryRead) g.a.wait();
         if (s == Step::HandedOver) g.b.open();
       }},
  };
  for (const auto& [name, hold] : orders) {
    SCOPED_TRACE(name);
    const Outcome o = check(hold);
    EXPECT_EQ(o.reply, plain.reply);
    EXPECT_EQ(o.out, plain.out);
    EXPECT_EQ(o.err, plain.err);
    EXPECT_EQ(o.events, plain.events);
    EXPECT_EQ(o.library, plain.library);
    EXPECT_EQ(o.fingerprints, plain.fingerprints);
    EXPECT_EQ(o.fingerprinted, plain.fingerprinted);
  }
}

// The real fingerprinter: two copies of one recording under different hashes are grouped by name;
// after the pass their relation is by acoustic id, while the reply's tracks still show none.
// A thousand byte copies of one song, each with tags of its own and the cached codes, and 40
// different tunes of one name that the pass decodes: each member's classes are told once, so the
// reply grows with the members, not their pairs, and still says how every pair relates; the tunes'
// similarities stay behind and are answered for the rows asked, from the codes the check held.
TEST(DuplicateCheck, LargeGroupsReplyInProportionToTheirMembers) {
  CheckLibrary c;
  constexpr std::size_t kCopies = 1000, kTunes = 40;
  std::vector<TrackV2> tracks;
  std::vector<acoustid::FingerprintData> cached;
  for (std::size_t i = 0; i < kCopies; ++i) {
    const std::string rel = "copies/" + std::to_string(i) + "/song.mp3";
    TrackV2 t = c.t(rel);
    t.file_hash = "one file";
    t.title = "Song, copy " + std::to_string(i);
    t.artist = "A";
    cached.push_back({c.at(rel), "aid", codes(50, 7), 3.0, "one file"});
    tracks.push_back(std::move(t));
  }
  std::vector<std::string> tunes;
  for (std::size_t i = 0; i < kTunes; ++i) {
    tunes.push_back(c.at("tunes/" + std::to_string(i) + "/tune.mp3"));
    tracks.push_back(c.t("tunes/" + std::to_string(i) + "/tune.mp3"));
    c.decodable[tunes.back()] = codes(50, static_cast<std::uint32_t>(100 + i));
  }
  // One acoustic id over files in pairs of equal codes: more code classes than go out with the reply.
  constexpr std::size_t kVoices = 70;
  std::vector<std::string> voices;
  for (std::size_t i = 0; i < kVoices; ++i) {
    const std::string rel = "voices/voice-" + std::to_string(i) + ".mp3";
    voices.push_back(c.at(rel));
    tracks.push_back(c.t(rel));
    cached.push_back({voices.back(), "voice", codes(50, static_cast<std::uint32_t>(200 + i / 2)), 3.0, tracks.back().file_hash});
  }
  testing::write_cache(c.lib.cache_file(), testing::cache_of(std::move(tracks)));
  c.cache_fingerprints(cached);
  auto r = c.run();
  ASSERT_TRUE(r.reply) << r.reply.error();
  const auto reply = r.json();
  ASSERT_EQ(reply["certainGroups"].size(), 2u);
  const auto& voice = reply["certainGroups"][1];
  ASSERT_EQ(voice["tracks"].size(), kVoices);
  EXPECT_EQ(voice["reason"], "acoustId");
  EXPECT_TRUE(voice["relationClasses"]["codeSimilarity"].is_null());
  ASSERT_EQ(reply["possibleGroups"].size(), 1u);

  const auto& copies = reply["certainGroups"][0];
  ASSERT_EQ(copies["tracks"].size(), kCopies);
  EXPECT_LT(copies["relationClasses"].dump().size(), 16 * kCopies);
  EXPECT_EQ(copies["relationClasses"]["codeSimilarity"], canonical("[[]]"));
  const auto relations = file_relations_of(copies);
  ASSERT_EQ(relations.size(), kCopies);
  EXPECT_EQ(relations["7"].size(), kCopies - 1);
  EXPECT_EQ(relations["7"][0], canonical(R"({"otherFileIndex":0,"reason":"fileHash","similarity":1.0})"));
  EXPECT_EQ(relations["7"][kCopies - 2]["otherFileIndex"], kCopies - 1);

  const auto& tune = reply["possibleGroups"][0];
  EXPECT_EQ(tune["reason"], "fileName");
  EXPECT_TRUE(tune["relationClasses"]["codeSimilarity"].is_null());
  EXPECT_EQ(tune["relationClasses"]["codes"][39], 39);

  auto& state = c.rooted.state;
  auto answer = get_duplicate_similarities(state, tunes, {tunes[3], "/not/held.mp3", c.at("copies/0/song.mp3")});
  ASSERT_TRUE(answer) << answer.error();
  const auto rows = canonical(*answer);
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[0].size(), kTunes);
  for (std::size_t k = 0; k < kTunes; ++k) {
    EXPECT_EQ(rows[0][k].get<double>(), fingerprint_similarity(codes(50, 103), codes(50, static_cast<std::uint32_t>(100 + k))));
  }
  EXPECT_EQ(rows[0][3], 1.0);
  // A path the check held no codes for (unknown, or in a group whose table went out): nulls.
  for (std::size_t row : {1, 2}) {
    EXPECT_EQ(rows[row].size(), kTunes);
    EXPECT_TRUE(std::all_of(rows[row].begin(), rows[row].end(), [](const auto& v) { return v.is_null(); })) << row;
  }
  EXPECT_EQ(*get_duplicate_similarities(state, {}, {}), "[]");
  // Each member of a class answers with the class's codes.
  const auto by_voice = canonical(*get_duplicate_similarities(state, voices, voices));
  ASSERT_EQ(by_voice.size(), kVoices);
  for (std::size_t a = 0; a < kVoices; ++a) {
    ASSERT_EQ(by_voice[a].size(), kVoices);
    for (std::size_t b = 0; b < kVoices; ++b) {
      const auto seed = [](std::size_t i) { return static_cast<std::uint32_t>(200 + i / 2); };
      EXPECT_EQ(by_voice[a][b].get<double>(), fingerprint_similarity(codes(50, seed(a)), codes(50, seed(b)))) << a << ' ' << b;
    }
  }
  // Held for its own library only.
  TempLibrary other{"dup-other"};
  ASSERT_TRUE(main::set_library_root(state, other.path().native()));
  EXPECT_EQ(canonical(*get_duplicate_similarities(state, {tunes[0]}, {tunes[1]})), canonical("[[null]]"));
  ASSERT_TRUE(main::set_library_root(state, c.lib.path().native()));
  EXPECT_FALSE(canonical(*get_duplicate_similarities(state, {tunes[0]}, {tunes[1]}))[0][0].is_null());
  // Let go with the result: nothing is held any longer.
  release_held_codes();
  EXPECT_EQ(canonical(*get_duplicate_similarities(state, {tunes[0]}, {tunes[1]})), canonical("[[null]]"));
  main::AppState none;
  EXPECT_EQ(get_duplicate_similarities(none, {tunes[0]}, {tunes[1]}).error(), "library root not set");
}

TEST(DuplicateCheck, RealFilesRelateByTheirComputedIds) {
  CheckLibrary c;
  duplicates_testing::fingerprint_file = [](const stdfs::path& p) { return acoustid::compute_acoustic_fingerprint(p); };
  std::string wav = "RIFF";
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::uint32_t frames = 8000;
  le(36 + frames * 2, 4);
  wav += "WAVEfmt ";
  for (auto [v, n] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {8000u, 4}, {16000u, 4}, {2u, 2}, {16u, 2}}) le(v, n);
  wav += "data";
  le(frames * 2, 4);
  std::mt19937 gen(3);
  for (std::uint32_t i = 0; i < frames; ++i) le(static_cast<std::uint16_t>(static_cast<int>(gen() % 24000) - 12000), 2);
  put_file(c.at("a/take.wav"), wav);
  put_file(c.at("b/take.wav"), wav);
  testing::write_cache(c.lib.cache_file(), testing::cache_of({c.t("a/take.wav"), c.t("b/take.wav")}));
  auto r = c.run();
  ASSERT_TRUE(r.reply);
  const auto g = r.json()["possibleGroups"][0];
  EXPECT_EQ(g["reason"], "fileName");
  EXPECT_EQ(g["tracks"][0]["acoustId"], "");
  EXPECT_EQ(file_relations_of(g)["0"][0]["reason"], "acoustId");
  EXPECT_EQ(file_relations_of(g)["0"][0]["similarity"], 1.0);
  EXPECT_EQ(testing::read_cache(c.lib.cache_file()).tracks[1].acoust_id.size(), 16u);
}

}  // namespace
}  // namespace audiary::duplicates
