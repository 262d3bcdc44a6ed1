// Every reader of a file in the library's data folder, against what a link or a FIFO put there would
// hand it: the file a link to a file outside the root or to a folder outside it, `_data` itself a link
// to a folder outside or to one inside the root (each holding a planted file), and a FIFO without a
// writer. Nothing planted reaches a command's reply; the reader answers the writers' refusal (a FIFO:
// "not a regular file"), neither nothing nor a hang; and nothing anywhere changes. The same file as a
// plain file in `_data` shows that what is planted would be seen.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "acoustid/fingerprint_cache.hpp"
#include "duplicates/commands.hpp"
#include "duplicates/ignored.hpp"
#include "edit_library.hpp"
#include "host/testing/fake_app.hpp"
#include "library_edit/commands.hpp"
#include "library_edit/tag_state.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "scan/scan.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

constexpr const char* kMark = "PLANTED";
const std::string kRefused = "path not under library root";

// Every entry below the library's base folder (the root and the folder beside it) with what it is.
std::map<std::string, std::string> snapshot(const EditLibrary& lib) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(lib.base()); it != stdfs::recursive_directory_iterator();
       ++it) {
    const auto& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "link " + stdfs::read_symlink(p).native();
    } else if (S_ISREG(st.st_mode)) {
      what = "file " + std::to_string(std::hash<std::string>{}(slurp(p))) + " @" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    } else {
      what = S_ISFIFO(st.st_mode) ? "fifo" : "folder";
    }
    out[p.lexically_relative(lib.base()).native()] = what;
  }
  return out;
}

// The library's commands of every module that reads these files, called as the page calls them.
struct Commands {
  main::CommandTable table;
  host::testing::FakeApp app;
  explicit Commands(main::AppState& state) : app(&state) {
    library_edit::register_commands(table);
    duplicates::register_commands(table);
    scan::register_commands(table);
  }
  std::string call(main::AppState& state, std::string_view command,
                   json::Value args = json::Value::object()) {
    auto reply = std::make_shared<host::testing::CapturedReply>();
    main::dispatch_invoke(table, state, app.handle(),
                          host::Invocation{std::string(command), args.dump(), {}, reply});
    auto answer = reply->wait();
    if (!answer) return "!no answer";
    return answer->ok ? answer->json : "!" + json_text(answer->json);
  }
};

struct Reader {
  const char* what;
  const char* name;  // in _data
  std::function<std::string(const EditLibrary&)> planted;
  // The reader's own answer, which says why it read nothing ("!" and the text for a command).
  std::function<std::string(EditLibrary&, Commands&)> read;
  std::string refused_as;  // the answer's text before the reason
  // A reply of the page's that would show what was read.
  std::function<std::string(EditLibrary&, Commands&)> shown;
};

std::string answer(const std::expected<std::size_t, std::string>& r) { return r ? "ok" : r.error(); }

TEST(LinkReads, NoReaderFollowsALinkOrWaitsOnAFifo) {
  const Reader readers[] = {
      {"tag state", "audiary.tags.v1.json",
       [](const EditLibrary& l) {
         LibraryStateV1 s;
         s.tagGroups.push_back(
             {"g", std::string(kMark) + " group", 0, "#fff", {{"t", "g", std::string(kMark), {}}}});
         s.assignments[l.cache_entry("b.mp3").id] = {"t"};
         return library_state_to_json(s).value();
       },
       [](EditLibrary& l, Commands& c) {
         return c.call(l.state, "read_tag_state", {{"libraryRoot", l.root().string()}});
       },
       "!read tag state failed: ",
       [](EditLibrary& l, Commands& c) {
         return c.call(l.state, "read_tag_state", {{"libraryRoot", l.root().string()}});
       }},
      {"ignored groups", "ignored_duplicates.json",
       [](const EditLibrary& l) {
         duplicates::IgnoredDuplicatesList list;
         list.items.push_back(
             {std::string(kMark), duplicates::DuplicateReason::FileName, {(l / "b.mp3").string()}, 1});
         return duplicates::ignored_duplicates_to_json(list).value();
       },
       [](EditLibrary& l, Commands& c) {
         return c.call(l.state, "ignore_duplicate_group",
                       {{"groupId", "new"}, {"reason", "fileName"}, {"filePaths", json::Value::array()}});
       },
       "!read ignored duplicates failed: ",
       [](EditLibrary& l, Commands& c) { return c.call(l.state, "get_ignored_duplicates"); }},
      // A cached entry gives a track of the library that has no acoustic id one before the grouping:
      // it would stand in the check's groups.
      {"fingerprints", "fingerprints.json",
       [](const EditLibrary& l) {
         acoustid::FingerprintCache cache;
         cache.fingerprints.push_back(
             {(l / "b.mp3").native(), std::string(kMark) + "000000000", {1, 2, 3}, 3.0, ""});
         std::string text;
         EXPECT_TRUE(acoustid::write_fingerprint_cache(
             cache, [&](std::string_view chunk) -> std::expected<void, std::string> {
               text += chunk;
               return {};
             }));
         return text;
       },
       [](EditLibrary& l, Commands&) {
         return answer(acoustid::for_each_fingerprint_entry(l.root(), [](acoustid::FingerprintData&) {}));
       },
       "", [](EditLibrary& l, Commands& c) { return c.call(l.state, "find_all_duplicates_with_progress"); }},
  };

  // Two tracks of one title and artist without acoustic ids: a group of the check.
  auto library_json = [](const EditLibrary& l) {
    records::LibraryCacheV2 cache;
    cache.last_scan = 42;
    for (const char* rel : {"b.mp3", "c.mp3"}) {
      auto t = l.cache_entry(rel);
      t.acoust_id.clear();
      t.title = "Same";
      t.artist = "A";
      cache.tracks.push_back(std::move(t));
    }
    std::string text;
    EXPECT_TRUE(records::write_library_cache_json(cache, text));
    return text;
  };
  // The check decodes nothing here: the codes can only come from the cache.
  duplicates::duplicates_testing::fingerprint_file =
      [](const stdfs::path&) -> std::expected<acoustid::AcousticFingerprint, std::string> {
    return std::unexpected(std::string("decode failed"));
  };

  enum class Place { plain, file_out, file_to_folder_out, data_out, data_inside, fifo };
  const struct {
    Place place;
    const char* how;
  } places[] = {
      {Place::plain, "a plain file in _data"},
      {Place::file_out, "the file a link to a file outside"},
      {Place::file_to_folder_out, "the file a link to a folder outside"},
      {Place::data_out, "_data a link to a folder outside"},
      {Place::data_inside, "_data a link to a folder inside the root"},
      {Place::fifo, "the file a FIFO"},
  };
  for (const auto& r : readers) {
    for (const auto& p : places) {
      SCOPED_TRACE(std::string(r.what) + ", " + p.how);
      library_store::for_tests::forget_all();
      EditLibrary lib;
      Commands commands(lib.state);
      lib.clip("mp3", "b.mp3");
      lib.clip("mp3", "c.mp3");
      const std::string planted = r.planted(lib);
      const stdfs::path data = lib / "_data";
      // Where library.json and the planted file lie: `_data` or the folder it links to.
      stdfs::path folder = data;
      if (p.place == Place::data_out) folder = lib.outside("data");
      if (p.place == Place::data_inside) folder = lib / "inner";
      stdfs::create_directories(folder);
      if (folder != data) stdfs::create_directory_symlink(folder, data);
      lib.write(folder / "library.json", library_json(lib));
      switch (p.place) {
        case Place::plain:
        case Place::data_out:
        case Place::data_inside:
          lib.write(folder / r.name, planted);
          break;
        case Place::file_out:
          lib.write(lib.outside("planted"), planted);
          stdfs::create_symlink(lib.outside("planted"), data / r.name);
          break;
        case Place::file_to_folder_out:
          lib.write(lib.outside("dir") / r.name, planted);
          stdfs::create_directory_symlink(lib.outside("dir"), data / r.name);
          break;
        case Place::fifo:
          ASSERT_EQ(::mkfifo((data / r.name).c_str(), 0644), 0);
          break;
      }
      const auto before = snapshot(lib);

      const std::string read = r.read(lib, commands);
      const std::string shown = r.shown(lib, commands);
      if (p.place == Place::plain) {
        EXPECT_NE(shown.find(kMark), std::string::npos)
            << "the fixture shows nothing planted: " << read << " " << shown;
        continue;
      }
      EXPECT_EQ(read, r.refused_as + (p.place == Place::fifo ? "not a regular file" : kRefused));
      EXPECT_EQ(shown.find(kMark), std::string::npos) << shown;
      auto after = snapshot(lib);
      // The library's lock file, made in the data folder itself by the first use of library.json.
      const auto lock = (data / "library.lock").lexically_relative(lib.base()).native();
      if (!before.contains(lock) && after.contains(lock) && after.at(lock).starts_with("file ")) after.erase(lock);
      EXPECT_EQ(after, before);
    }
  }
  duplicates::duplicates_testing::fingerprint_file = [](const stdfs::path& p) {
    return acoustid::compute_acoustic_fingerprint(p);
  };
  library_store::for_tests::forget_all();
}

}  // namespace
}  // namespace audiary::library_edit
