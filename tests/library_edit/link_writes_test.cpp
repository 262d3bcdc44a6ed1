// Every writer of a fixed name under the library root, against a link planted where it writes: the
// file itself a link out of the library, its folder a link out, and a link to another file inside the
// root. Each is refused with its usual error prefix, and nothing anywhere changes: not the file the
// link names, not the link, no temporary file left.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "acoustid/fingerprint_cache.hpp"
#include "duplicates/ignored.hpp"
#include "edit_library.hpp"
#include "library_edit/tag_state.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "scan/cache_page.hpp"
#include "scan/scan.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

// Every entry below the library's base folder (the root and the folder beside it) with what it is:
// a link's target, a file's bytes and modification time.
std::map<std::string, std::string> snapshot(const EditLibrary& lib) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(lib.base()); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "link " + stdfs::read_symlink(p).native();
    } else if (S_ISREG(st.st_mode)) {
      const std::string bytes = slurp(p);
      // Short texts as they are, so that a failure shows what was written; others by their digest.
      what = "file " + (bytes.size() < 200 ? bytes : std::to_string(std::hash<std::string>{}(bytes))) + " @" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    } else {
      what = "folder";
    }
    out[p.lexically_relative(lib.base()).native()] = what;
  }
  return out;
}

// What a writer answers, "ok" or the error ("!" and the text for a command through the table).
std::string answer(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }
template <class T>
std::string answer(const std::expected<T, std::string>& r) {
  return r ? "ok" : r.error();
}

struct Writer {
  const char* what;
  stdfs::path folder, name;  // where it writes, under the root
  // Writes; `seed` writes other content, so that what the seed left is a file the writer reads and
  // then still has to change.
  std::function<std::string(EditLibrary&, bool seed)> run;
  std::string file_out, folder_out, inside;  // the answers
  // Run before the writer, in a library without links and with them, and not counted as a change.
  std::function<void(EditLibrary&)> prepare = {};
  // A journal name that is a link is set aside as an unreadable file is (the link itself, under
  // "<name>.corrupt-<epoch ms>"): the writer then makes its own file there. What it names stays as it
  // was.
  bool replaces_stale_link = false;
};

TEST(LinkWrites, NoWriterFollowsALink) {
  const std::string refused = "path not under library root";
  auto fingerprint = [](const char* path) {
    acoustid::FingerprintData d;
    d.abs_path = path;
    d.acoust_id = "0123456789abcdef";
    d.fingerprint = {1, 2, 3};
    d.duration = 1.5;
    return std::vector{d};
  };
  auto tag_state = [](bool seed) {
    LibraryStateV1 s;
    s.assignments[seed ? "seed" : "new"] = {"t"};
    return s;
  };
  const Writer writers[] = {
      {"playlist", "_playlists", "evil.m3u",
       [](EditLibrary& l, bool seed) {
         return l.call("add_track_to_playlist",
                       {{"absPath", (l / (seed ? "c.mp3" : "b.mp3")).string()}, {"playlistName", "evil"}});
       },
       // The playlist is read before it is written: the read refuses the link as the write would.
       "!read playlist failed: " + refused, "!create dir failed: " + refused,
       "!read playlist failed: " + refused},
      // The page's lyric path: a link out fails the root check; one inside is refused by the writer.
      {"lyric file", "A", "b.lrc",
       [](EditLibrary& l, bool seed) {
         return l.call("write_text_file", {{"path", (l / "A/b.lrc").string()}, {"content", seed ? "[seed]" : "[new]"}});
       },
       "!" + refused, "!" + refused, "!write file failed: " + refused},
      {"tag state", "_data", "audiary.tags.v1.json",
       [&](EditLibrary& l, bool seed) { return answer(write_tag_state(l.root().native(), tag_state(seed))); },
       "write tag state failed: " + refused, "create cache dir failed: " + refused,
       "write tag state failed: " + refused},
      // The next two read the file before they write it: the read refuses the link as the write would.
      {"ignored groups", "_data", "ignored_duplicates.json",
       [](EditLibrary& l, bool seed) {
         return answer(duplicates::ignore_duplicate_group(l.state, seed ? "seed" : "new",
                                                          duplicates::DuplicateReason::FileName, {(l / "b.mp3").string()}));
       },
       "read ignored duplicates failed: " + refused, "read ignored duplicates failed: " + refused,
       "read ignored duplicates failed: " + refused},
      {"library cache from the page", "_data", "library.json",
       [](EditLibrary& l, bool seed) {
         scan::LibraryCache c;
         c.last_scan = seed ? 1 : 2;
         return answer(scan::save_library_cache(l.root().native(), c));
       },
       "write library cache failed: " + refused, "create cache dir failed: " + refused,
       "write library cache failed: " + refused},
      {"library cache after an edit", "_data", "library.json",
       [](EditLibrary& l, bool seed) {
         records::LibraryCacheV2 c;
         c.last_scan = seed ? 1 : 2;
         auto w = library_store::write_library_json(l.root(), c);
         return answer(w ? std::expected<void, std::string>() : std::unexpected(std::move(w.error())));
       },
       "write failed: " + refused, "write failed: " + refused, "write failed: " + refused},
      {"scan checkpoint", "_data", "library.json",
       [](EditLibrary& l, bool seed) {
         scan::TrackMap map;
         if (!seed) map.put("b.mp3", l.cache_entry("b.mp3"));
         return answer(scan::write_scan_checkpoint(map, l.root().native()));
       },
       "write failed: " + refused, "write failed: " + refused, "write failed: " + refused},
      {"fingerprints", "_data", "fingerprints.json",
       [&](EditLibrary& l, bool seed) {
         return answer(acoustid::save_fingerprint_cache(l.root(), fingerprint(seed ? "/seed" : "/new")));
       },
       "read fingerprint cache failed: " + refused, "read fingerprint cache failed: " + refused,
       "read fingerprint cache failed: " + refused},
      // A change to one entry goes to the journal beside library.json (the fold is held back).
      {"library journal", "_data", "library.journal",
       [](EditLibrary& l, bool) { return answer(library_store::drop_library_entries(l.root(), {"b.mp3"})); },
       "ok", "write journal failed: " + refused, "ok",
       [](EditLibrary& l) {
         // Written as plain bytes: a linked _data is part of the case, not something to refuse here.
         records::LibraryCacheV2 c;
         c.tracks = {l.cache_entry("b.mp3")};
         std::string text;
         ASSERT_TRUE(records::write_library_cache_json(c, text));
         l.write(l.cache_file(), text);
       },
       true},
  };
  library_store::for_tests::set_quiet_ms(0);

  enum class Link { file_out, folder_out, inside };
  for (const auto& w : writers) {
    // What the writer makes in a library without links, to stand at the end of each link.
    std::string seeded;
    {
      EditLibrary clean;
      clean.clip("mp3", "b.mp3");
      clean.clip("mp3", "c.mp3");
      stdfs::create_directories(clean / w.folder);
      if (w.prepare) w.prepare(clean);
      const auto made = w.run(clean, true);
      ASSERT_TRUE(made == "ok" || made == "true" || made == "null") << w.what << ": " << made;
      seeded = slurp(clean / w.folder / w.name);
      ASSERT_FALSE(seeded.empty()) << w.what;
    }
    for (const Link link : {Link::file_out, Link::folder_out, Link::inside}) {
      const char* how = link == Link::file_out     ? "file is a link out"
                        : link == Link::folder_out ? "folder is a link out"
                                                   : "link inside the root";
      SCOPED_TRACE(std::string(w.what) + ", " + how);
      EditLibrary lib;
      lib.clip("mp3", "b.mp3");
      switch (link) {
        case Link::file_out:
          stdfs::create_directories(lib / w.folder);
          lib.write(lib.outside("target"), seeded);
          stdfs::create_symlink(lib.outside("target"), lib / w.folder / w.name);
          break;
        case Link::folder_out:
          lib.write(lib.outside("dir") / w.name, seeded);
          stdfs::create_directory_symlink(lib.outside("dir"), lib / w.folder);
          break;
        case Link::inside:
          stdfs::create_directories(lib / w.folder);
          lib.write(lib / "inner" / w.name, seeded);
          stdfs::create_symlink(lib / "inner" / w.name, lib / w.folder / w.name);
          break;
      }
      if (w.prepare) w.prepare(lib);
      const auto before = snapshot(lib);
      const std::string got = w.run(lib, false);
      EXPECT_EQ(got, link == Link::file_out ? w.file_out : link == Link::folder_out ? w.folder_out : w.inside);
      auto after = snapshot(lib);
      // The library's lock file: made in the data folder itself, never through a link.
      const auto lock = (lib.root() / "_data" / "library.lock").lexically_relative(lib.base()).native();
      if (!before.contains(lock) && after.contains(lock)) {
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(lib.base() / lock)));
        after.erase(lock);
      }
      if (w.replaces_stale_link && link != Link::folder_out) {
        const auto at = (lib / w.folder / w.name).lexically_relative(lib.base()).native();
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(lib / w.folder / w.name)));
        after.erase(at);
        auto kept = before;
        const std::string link_was = kept.at(at);
        kept.erase(at);
        const std::string aside_prefix = at + ".corrupt-";
        auto aside = std::find_if(after.begin(), after.end(),
                                  [&](const auto& e) { return e.first.starts_with(aside_prefix); });
        ASSERT_NE(aside, after.end()) << "the link is set aside";
        EXPECT_EQ(aside->second, link_was);
        after.erase(aside);
        EXPECT_EQ(after, kept);
      } else {
        EXPECT_EQ(after, before);
      }
    }
  }
  library_store::for_tests::set_quiet_ms(-1);
}

}  // namespace
}  // namespace audiary::library_edit
