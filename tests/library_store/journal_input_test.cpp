// library.json and its journal read as input from outside: links planted where they live, records
// that name files outside the library, damaged and over-long records, long runs of cancel records,
// and a journal name that is no regular file.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"
#include "scan/cache_commands.hpp"
#include "support/temp_dir.hpp"

namespace audiary::library_store {
namespace {

namespace stdfs = std::filesystem;
using records::LibraryCacheV2;
using records::TrackV2;

const std::string kRefused = "path not under library root";

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put_file(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A library folder "lib" (its root) beside a folder "outside", both in a fresh temporary folder.
struct Library {
  test_support::TempDir dir;
  stdfs::path root, out;
  Library() {
    const stdfs::path base = stdfs::canonical(dir.path());
    root = base / "lib";
    out = base / "outside";
    stdfs::create_directories(root / "_data");
    stdfs::create_directories(out);
  }
  ~Library() { for_tests::forget_all(); }
  stdfs::path data(const stdfs::path& name) const { return root / "_data" / name; }

  TrackV2 entry(const std::string& rel, const std::string& title) const {
    TrackV2 t;
    t.id = records::compute_track_id(rel);
    t.name = stdfs::path(rel).filename().native();
    t.rel_path = rel;
    t.abs_path = (root / rel).native();
    t.file_hash = "hash " + rel;
    t.title = title;
    t.source = "scanned";
    return t;
  }
  // library.json of a.mp3 and b.mp3 (titled "a" and "b", their files there), written into `folder`;
  // answers its bytes.
  std::string write_file(const stdfs::path& folder, const std::string& title_a = "a") const {
    LibraryCacheV2 cache;
    cache.tracks = {entry("a.mp3", title_a), entry("b.mp3", "b")};
    for (const char* rel : {"a.mp3", "b.mp3"}) put_file(root / rel, rel);
    std::string text;
    EXPECT_TRUE(records::write_library_cache_json(cache, text));
    stdfs::create_directories(folder);
    put_file(folder / "library.json", text);
    return text;
  }
  // A journal for library.json bytes `text`: its header and `records`, each a whole line.
  static std::string journal(const std::string& text, const std::vector<std::string>& records) {
    std::string out = header_line(digest::sha256_hex(text));
    for (const auto& r : records) out += r;
    return out;
  }
  // Every entry outside the library with its bytes: what no read or write of the library may change.
  std::map<std::string, std::string> outside() const {
    std::map<std::string, std::string> m;
    for (auto it = stdfs::recursive_directory_iterator(out); it != stdfs::recursive_directory_iterator();
         ++it)
      m[it->path().native()] = it->is_regular_file() ? slurp(it->path()) : "";
    return m;
  }
  // The names in _data that a journal was set aside under.
  std::vector<stdfs::path> set_aside() const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(root / "_data"))
      if (e.path().filename().native().starts_with(std::string(kLibraryJournalName) + ".corrupt-"))
        out.push_back(e.path());
    return out;
  }
};

std::string put_record(const TrackV2& e, const std::string& key, const stdfs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  auto line = put_line(key, e, st.st_dev, st.st_ino);
  EXPECT_TRUE(line);
  return line ? *line : std::string();
}

// "relPath=title@absPath|..." as loaded, in relPath order; or the error.
std::string loaded(const Library& lib) {
  auto c = scan::load_library_cache(lib.root.native());
  if (!c) return "!" + c.error();
  if (!*c) return "none";
  std::vector<std::string> parts;
  for (const auto& t : (*c)->tracks) {
    const std::string at = t.abs_path == (lib.root / t.rel_path).native() ? "" : "@" + t.abs_path;
    std::string title = t.title.value_or("?");
    if (title.size() > 40) title = fmt::format("<{} bytes>", title.size());
    parts.push_back(t.rel_path + "=" + title + at);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

class JournalInput : public ::testing::Test {
 protected:
  void SetUp() override { for_tests::set_quiet_ms(0); }
  void TearDown() override { for_tests::set_quiet_ms(-1); }
};

// A link where the library file, its folder or its journal lives is refused as the writers refuse
// it: nothing planted outside the library is ever read.
TEST_F(JournalInput, LinksAreNotFollowed) {
  const struct {
    const char* what;
    std::function<void(const Library&)> plant;
    std::string want;
  } cases[] = {
      {"_data a link to a folder outside",
       [](const Library& l) {
         stdfs::remove_all(l.root / "_data");
         l.write_file(l.out / "data", "planted");
         stdfs::create_directory_symlink(l.out / "data", l.root / "_data");
       },
       "!read library cache failed: " + kRefused},
      {"_data a link to a folder inside the root",
       [](const Library& l) {
         stdfs::remove_all(l.root / "_data");
         l.write_file(l.root / "inner", "planted");
         stdfs::create_directory_symlink(l.root / "inner", l.root / "_data");
       },
       "!read library cache failed: " + kRefused},
      {"library.json a link to a file outside",
       [](const Library& l) {
         l.write_file(l.out, "planted");
         stdfs::create_symlink(l.out / "library.json", l.data("library.json"));
       },
       "!read library cache failed: " + kRefused},
      {"the journal a link to a journal outside",
       [](const Library& l) {
         const std::string text = l.write_file(l.root / "_data");
         put_file(
             l.out / "journal",
             Library::journal(text, {put_record(l.entry("a.mp3", "planted"), "a.mp3", l.root / "a.mp3")}));
         stdfs::create_symlink(l.out / "journal", l.data(kLibraryJournalName));
       },
       "a.mp3=a|b.mp3=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Library lib;
    c.plant(lib);
    const auto outside = lib.outside();
    EXPECT_EQ(loaded(lib), c.want);
    for_tests::forget_all();
    EXPECT_EQ(loaded(lib), c.want) << "after a restart";
    EXPECT_EQ(lib.outside(), outside);
  }
}

// A record that would put an entry outside the library, or into its data folder, is ignored; the
// records around it apply.
TEST_F(JournalInput, RecordsNamingPathsOutsideTheLibraryAreIgnored) {
  Library probe;
  const std::string outside_rel = "../" + probe.out.filename().native() + "/x.mp3";
  const std::vector<std::string> bad = {
      "/etc/passwd", outside_rel, "a.mp3/../" + outside_rel, "./a.mp3", "sub//a.mp3",
      "a.mp3/",      "",          "_data/library.json",      "_data",   std::string("a\0.mp3", 6)};
  for (const auto& rel : bad) {
    SCOPED_TRACE("relPath '" + rel + "'");
    Library lib;
    const std::string text = lib.write_file(lib.root / "_data");
    put_file(lib.out / "x.mp3", "outside");
    // The file a replay would check the record against: the outside one where the path leads there.
    const stdfs::path named = rel.starts_with("/") ? stdfs::path(rel) : lib.root / rel;
    TrackV2 hostile = lib.entry(rel, "planted");
    hostile.abs_path = named.native();
    put_file(lib.data(kLibraryJournalName),
             Library::journal(text, {put_record(hostile, "a.mp3", named),
                                     put_record(lib.entry("b.mp3", "b2"), "b.mp3", lib.root / "b.mp3"),
                                     put_record(lib.entry("b.mp3", "planted"), rel, named)}));
    EXPECT_EQ(loaded(lib), "a.mp3=a|b.mp3=b2");
    for_tests::forget_all();
    EXPECT_EQ(loaded(lib), "a.mp3=a|b.mp3=b2")
        << "after a restart, from the file the journal was folded into";
  }
  // A record's absPath always names the file under the root that its relPath names.
  Library lib;
  const std::string text = lib.write_file(lib.root / "_data");
  TrackV2 moved_out = lib.entry("a.mp3", "retitled");
  moved_out.abs_path = "/etc/passwd";
  put_file(lib.data(kLibraryJournalName),
           Library::journal(text, {put_record(moved_out, "a.mp3", lib.root / "a.mp3")}));
  EXPECT_EQ(loaded(lib), "a.mp3=retitled|b.mp3=b");
}

// A replay stops at the first damaged or over-long record: what came before it applies, nothing
// after it.
TEST_F(JournalInput, AnOverLongRecordEndsTheJournal) {
  Library lib;
  const std::string text = lib.write_file(lib.root / "_data");
  const std::string a2 = put_record(lib.entry("a.mp3", "a2"), "a.mp3", lib.root / "a.mp3");
  const std::string b2 = put_record(lib.entry("b.mp3", "b2"), "b.mp3", lib.root / "b.mp3");
  // A record of a whole 20 MiB title, with a checksum that holds: longer than any record is written.
  TrackV2 huge = lib.entry("b.mp3", std::string(20u << 20, 't'));
  put_file(lib.data(kLibraryJournalName),
           Library::journal(text, {a2, put_record(huge, "b.mp3", lib.root / "b.mp3"), b2}));
  EXPECT_EQ(loaded(lib), "a.mp3=a2|b.mp3=b");
  EXPECT_FALSE(stdfs::exists(lib.data(kLibraryJournalName)));
  // Such an entry is never written either: the change is refused, and nothing else goes.
  auto u = update_library_entry(lib.root, "b.mp3", lib.root / "b.mp3",
                                [](TrackV2& e) { e.title = std::string(20u << 20, 't'); });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "write journal failed: record too large");
  EXPECT_EQ(loaded(lib), "a.mp3=a2|b.mp3=b");
  for_tests::forget_all();
  EXPECT_EQ(loaded(lib), "a.mp3=a2|b.mp3=b");
}

// A cancel record voids the latest record before it with its checksum, however many there are.
TEST_F(JournalInput, CancelRecordsVoidTheLatestRecordOfTheirChecksum) {
  // Records by name: "1" and "2" retitle a.mp3 to "one" and "two", "x1" and "x2" cancel them, "many"
  // is 100,000 cancels of records that are not there.
  const struct {
    const char* what;
    std::vector<std::string> records;
    std::string title_a;
  } cases[] = {
      {"cancelled", {"1", "x1"}, "a"},
      {"a repeated record: only the latest goes", {"1", "1", "x1"}, "one"},
      {"a second cancel finds nothing left", {"1", "x1", "x1"}, "a"},
      {"an earlier record cancelled", {"1", "2", "x1"}, "two"},
      {"the later record cancelled", {"1", "2", "x2"}, "one"},
      {"a cancel before its record", {"x1", "1"}, "one"},
      {"after 100,000 cancels of nothing", {"many", "1"}, "one"},
      {"cancelled after 100,000 cancels of others", {"1", "many", "x1"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Library lib;
    const std::string text = lib.write_file(lib.root / "_data");
    const std::map<std::string, std::string> put = {
        {"1", put_record(lib.entry("a.mp3", "one"), "a.mp3", lib.root / "a.mp3")},
        {"2", put_record(lib.entry("a.mp3", "two"), "a.mp3", lib.root / "a.mp3")}};
    std::vector<std::string> lines;
    for (const auto& r : c.records) {
      if (r == "many") {
        for (std::size_t i = 0; i < 100'000; ++i) lines.push_back(cancel_line(fmt::format("{:016x}", i)));
      } else if (r.starts_with("x")) {
        lines.push_back(cancel_line(record_id_of_line(put.at(r.substr(1)))));
      } else {
        lines.push_back(put.at(r));
      }
    }
    put_file(lib.data(kLibraryJournalName), Library::journal(text, lines));
    EXPECT_EQ(loaded(lib), "a.mp3=" + c.title_a + "|b.mp3=b");
  }
}

// A journal name that is no regular file is set aside, never opened in a way that blocks, and the
// changes made after it still reach library.json.
TEST_F(JournalInput, AJournalNameThatIsNoRegularFileIsSetAside) {
  const struct {
    const char* what;
    std::function<void(const Library&, const stdfs::path& at)> make;
    stdfs::file_type type;
  } cases[] = {
      {"a FIFO", [](const Library&, const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       stdfs::file_type::fifo},
      {"a folder",
       [](const Library&, const stdfs::path& at) {
         stdfs::create_directory(at);
         put_file(at / "inside", "kept");
       },
       stdfs::file_type::directory},
      {"a link to a file outside",
       [](const Library& l, const stdfs::path& at) {
         put_file(l.out / "j", "not a journal");
         stdfs::create_symlink(l.out / "j", at);
       },
       stdfs::file_type::symlink},
      {"a link to a folder outside",
       [](const Library& l, const stdfs::path& at) { stdfs::create_directory_symlink(l.out, at); },
       stdfs::file_type::symlink},
      {"a socket",
       [](const Library&, const stdfs::path& at) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       stdfs::file_type::socket},
  };
  // Planted before the first load, or while the owner holds the file in memory.
  for (const bool before_load : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (before_load ? ", before the load" : ", after the load"));
      Library lib;
      lib.write_file(lib.root / "_data");
      if (before_load) c.make(lib, lib.data(kLibraryJournalName));
      EXPECT_EQ(loaded(lib), "a.mp3=a|b.mp3=b");
      if (!before_load) c.make(lib, lib.data(kLibraryJournalName));
      const auto outside = lib.outside();
      auto u =
          update_library_entry(lib.root, "a.mp3", lib.root / "a.mp3", [](TrackV2& e) { e.title = "new"; });
      ASSERT_TRUE(u && u->index) << (u ? "no entry" : u.error());
      EXPECT_EQ(loaded(lib), "a.mp3=new|b.mp3=b");
      const auto aside = lib.set_aside();
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(stdfs::symlink_status(aside[0]).type(), c.type);
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(lib.data(kLibraryJournalName))));
      for_tests::forget_all();
      EXPECT_EQ(loaded(lib), "a.mp3=new|b.mp3=b") << "after a restart";
      ASSERT_TRUE(flush_library_file(lib.root));
      auto on_disk = records::library_cache_v2_from_json(slurp(lib.data("library.json")));
      ASSERT_TRUE(on_disk);
      EXPECT_EQ(on_disk->tracks.at(0).title, "new");
      EXPECT_EQ(lib.outside(), outside);
    }
  }
}

// Where nothing can be recorded (every write into the data folder refused), a change says so and
// its file operation is not made.
TEST_F(JournalInput, AChangeThatCannotBeRecordedIsNotMade) {
  const struct {
    const char* what;
    std::function<void(const Library&)> plant;
  } cases[] = {
      {"_data a link",
       [](const Library& l) {
         stdfs::remove_all(l.root / "_data");
         l.write_file(l.out / "data");
         stdfs::create_directory_symlink(l.out / "data", l.root / "_data");
       }},
      {"library.json a link",
       [](const Library& l) {
         l.write_file(l.out);
         stdfs::create_symlink(l.out / "library.json", l.data("library.json"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Library lib;
    c.plant(lib);
    const auto outside = lib.outside();
    bool acted = false;
    auto u = update_library_entry(
        lib.root, "a.mp3", lib.root / "a.mp3",
        [](TrackV2& e) {
          e.rel_path = "c.mp3";
          e.abs_path = "c.mp3";
        },
        [&]() -> std::expected<void, std::string> {
          acted = true;
          return {};
        });
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "write journal failed: " + kRefused);
    EXPECT_FALSE(acted);
    auto d = drop_library_entries(lib.root, {"b.mp3"});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "write journal failed: " + kRefused);
    EXPECT_EQ(lib.outside(), outside);
  }
}

}  // namespace
}  // namespace audiary::library_store
