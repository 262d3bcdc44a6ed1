#pragma once
// A library folder for the targets that read what `_data` holds: real files, so that the inode
// checks of a replay mean something; links to a folder and a file outside the library and to a file
// inside it; user files whose names look like a tag write's temporaries. It is made once per run,
// under /dev/shm where there is one (a fold's flushes cost nothing there), and each input rewrites
// only `_data`. Every input must leave the rest as it was: the fixture says what changed, and watches
// the folder outside for any access at all.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_check.hpp"

namespace audiary::fuzz {

namespace stdfs = std::filesystem;

// One name below a folder as lstat describes it: enough to tell a changed, replaced or removed file.
struct EntryState {
  mode_t mode = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  std::string link;  // a link's target
  bool operator==(const EntryState&) const = default;
};
using TreeState = std::map<std::string, EntryState>;  // relPath -> state

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void put_file(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// A folder by its kind and inode only: its times follow its entries, which are described themselves.
inline EntryState entry_state(const struct stat& st, const stdfs::path& p) {
  EntryState e;
  e.mode = st.st_mode;
  e.ino = st.st_ino;
  if (!S_ISDIR(st.st_mode)) {
    e.size = st.st_size;
    e.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    e.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  }
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) e.link = stdfs::read_symlink(p, ec).native();
  return e;
}

// Every name below `dir` (links described, never followed), `skip` left out at the top.
inline void collect_tree(const stdfs::path& dir, const std::string& prefix, std::string_view skip, TreeState& out) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (prefix.empty() && name == skip) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::string rel = prefix + name;
    out[rel] = entry_state(st, it->path());
    if (S_ISDIR(st.st_mode)) collect_tree(it->path(), rel + "/", skip, out);
  }
}

inline TreeState tree_state(const stdfs::path& dir, std::string_view skip = {}) {
  TreeState out;
  collect_tree(dir, "", skip, out);
  return out;
}

class LibraryFixture {
 public:
  // Regular files of the library, with their bytes.
  static constexpr std::pair<const char*, const char*> kFiles[] = {
      {"a.mp3", "a: not really audio"},
      {"b.mp3", "b: not really audio, a little longer"},
      {"c.mp3", "c"},
      {"a0.mp3", "a0 track"},
      {"a1.mp3", "a1 track"},
      {"My Song.mp3", "my song"},
      {"sub/d.mp3", "d in sub"},
      {"sub/e.mp3", "e in sub"},
      {"sub/notes.txt", "the user's notes"},
      // The user's own files, named as a tag write names its temporary.
      {"My Song.mp3.audiary.tmp.12345", "user text 1"},
      {"sub/notes.txt.audiary.tmp.7", "user text 2"},
      {"a0.mp3.audiary.tmp.99999.3", "user text 3"},
      {"a1.mp3.audiary.tmp.4242", "user text 4"},
  };
  static constexpr const char* kVictim = "victim.mp3";  // the file outside, reached through links

  stdfs::path base, root, outside;

  static LibraryFixture& get() {
    static LibraryFixture* f = [] {
      auto* made = new LibraryFixture();
      std::atexit([] { get().remove(); });
      at_failure = [] { get().remove(); };
      return made;
    }();
    return *f;
  }

  // The paths a record or a note may name: files there and gone, links, a folder, and every form that
  // is no plain relative path.
  static const std::vector<std::string>& path_pool() {
    static const std::vector<std::string> pool = [] {
      std::vector<std::string> p;
      for (const auto& [rel, bytes] : kFiles) p.emplace_back(rel);
      for (const char* rel :
           {"gone.mp3", "sub/gone.mp3", "new/x.mp3", "lnk/victim.mp3", "lnk/gone.mp3", "flink.mp3", "olink.mp3",
            "lnk", "sub", "", "/etc/passwd", "../outside/victim.mp3", "sub/../a.mp3", "./a.mp3", "a.mp3/",
            "sub//d.mp3", "_data/library.json", "_data", "a.mp3/x", "sub/_data"})
        p.emplace_back(rel);
      p.push_back(std::string("a\0b.mp3", 7));
      return p;
    }();
    return pool;
  }

  // The user files as they were made: what every input must leave as it is.
  const TreeState& user_tree() const { return user_; }
  // Puts back a user file that an input was allowed to remove.
  void restore(const std::string& rel) {
    for (const auto& [r, bytes] : kFiles) {
      if (rel == r) put_file(root / r, bytes);
    }
    user_ = tree_state(root, "_data");
  }

  // `_data` made empty (made again when it is no folder).
  void reset_data() const {
    const stdfs::path data = root / "_data";
    std::error_code ec;
    struct stat st {};
    if (::lstat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      stdfs::remove_all(data, ec);
      stdfs::create_directory(data);
      return;
    }
    for (stdfs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
      stdfs::remove_all(it->path(), ec);
  }

  // Fails the input when anything outside `_data` changed, or when the folder outside was touched
  // in any way (opened, read, listed, changed).
  void check_rest_untouched() const {
    check_outside_untouched();
    const TreeState now = tree_state(root, "_data");
    if (now != user_) {
      for (const auto& [rel, e] : user_) {
        auto it = now.find(rel);
        if (it == now.end())
          std::fprintf(stderr, "user file gone: %s\n", rel.c_str());
        else if (!(it->second == e))
          std::fprintf(stderr, "user file changed: %s\n", rel.c_str());
      }
      for (const auto& [rel, e] : now)
        if (!user_.contains(rel)) std::fprintf(stderr, "new file outside _data: %s\n", rel.c_str());
      FUZZ_CHECK(!"the library's files outside _data are as they were");
    }
  }

  void check_outside_untouched() const {
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n > 0) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf);
      std::fprintf(stderr, "the folder outside the library was touched: event 0x%x on \"%s\"\n", ev->mask,
                   ev->len ? ev->name : ".");
      FUZZ_CHECK(!"nothing outside the library is opened, read or changed");
    }
    FUZZ_CHECK(outside_state() == outside_);
  }

 private:
  LibraryFixture() {
    std::error_code ec;
    const stdfs::path shm = "/dev/shm";
    const stdfs::path parent = stdfs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
                                   ? shm
                                   : stdfs::temp_directory_path();
    std::string tmpl = (parent / "audiary-fuzz-XXXXXX").native();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    base = stdfs::canonical(tmpl);
    root = base / "lib";
    outside = base / "outside";
    stdfs::create_directories(root / "sub");
    stdfs::create_directories(root / "_data");
    stdfs::create_directories(outside);
    for (const auto& [rel, bytes] : kFiles) put_file(root / rel, bytes);
    put_file(outside / kVictim, "outside the library");
    stdfs::create_directory_symlink(outside, root / "lnk");
    stdfs::create_symlink("a.mp3", root / "flink.mp3");
    stdfs::create_symlink(outside / kVictim, root / "olink.mp3");
    user_ = tree_state(root, "_data");
    outside_ = outside_state();
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    FUZZ_CHECK(inotify_ >= 0);
    FUZZ_CHECK(::inotify_add_watch(inotify_, outside.c_str(), IN_ALL_EVENTS) >= 0);
  }

  // Described without being listed or opened, which the watch would see.
  std::vector<EntryState> outside_state() const {
    std::vector<EntryState> out;
    for (const stdfs::path& p : {outside, outside / kVictim}) {
      struct stat st {};
      FUZZ_CHECK(::lstat(p.c_str(), &st) == 0);
      out.push_back(entry_state(st, p));
    }
    return out;
  }

  void remove() {
    std::error_code ec;
    if (!base.empty()) stdfs::remove_all(base, ec);
  }

  TreeState user_;
  std::vector<EntryState> outside_;
  int inotify_ = -1;
};

}  // namespace audiary::fuzz
