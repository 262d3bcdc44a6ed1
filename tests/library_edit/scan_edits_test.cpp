// Edits made while a scan runs: a rename, a move, a trash and a retitle, each of a track whose file the
// scan re-reads (its content changed; not for the move) and of one it only finds touched, made at
// several points of a running scan, by this process or by another instance of the program on the same
// library. After the scan, after a new start and after a later scan that re-reads the edited files,
// library.json lists exactly the audio files on disk with what each one holds, every edited track is
// where it now is under the id it kept, and every id that carries a user tag is still listed; the
// scan's reply is the list it wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "edit_library.hpp"
#include "library_edit/file_commands.hpp"
#include "library_edit/metadata_edit.hpp"
#include "library_edit/move_track.hpp"
#include "library_edit/tag_state.hpp"
#include "library_edit/track_files.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "scan/cache_commands.hpp"
#include "scan/scan.hpp"
#include "scan/scan_support.hpp"
#include "scan/tags/read_tags.hpp"
#include "scan/walk.hpp"
#include "shell_env.hpp"

namespace audiary::library_edit {
namespace {

using testing::EditLibrary;
namespace stdfs = std::filesystem;

const bool env_ready = (testing::shell_env(false), true);

// Enough tracks that the scan runs for a second or more on every core; half of them get new audio
// before the scan, so that both passes have work.
constexpr int kTracks = 1500;
constexpr double kSeconds = 1.5;
constexpr int kPerFolder = 100;

std::string rel_of(int i) { return "F" + std::to_string(i / kPerFolder) + "/t" + std::to_string(i) + ".wav"; }

enum class Edit { rename, move, trash, retitle };
enum class Point { before_walk, content_pass, after_content_checkpoint, acoustic_pass, before_final_write };

const char* name_of(Edit e) {
  const char* names[] = {"rename", "move", "trash", "retitle"};
  return names[static_cast<int>(e)];
}
const char* name_of(Point p) {
  const char* names[] = {"before the walk", "in the content pass", "after the content pass's checkpoint",
                         "in the acoustic pass, between two checkpoints", "before the final write"};
  return names[static_cast<int>(p)];
}

// One edit of the table: the track it edits, whether the scan re-reads that file, and where the
// track should be afterwards (none: nowhere).
struct Planned {
  Edit edit;
  bool reread;
  std::string from;
  std::optional<std::string> to;
  std::string id;      // the track's id before the scan
  std::string title;   // retitle: the new title
  std::string answer;  // the command's failure, empty when it answered ok
};

// Another instance of the program on the library (edit_child), its commands sent one a line.
class OtherInstance {
 public:
  explicit OtherInstance(const stdfs::path& root) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args{EDIT_CHILD_PATH, root.native()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
    if (spawned != 0) throw std::runtime_error("cannot start edit_child");
  }
  ~OtherInstance() { end(); }
  OtherInstance(const OtherInstance&) = delete;
  OtherInstance& operator=(const OtherInstance&) = delete;

  // The answer to one command: "" when it was ok, its failure otherwise.
  std::string run(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + f;
    line += '\n';
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "cannot write to the child";
    std::string answer;
    char c;
    for (;;) {
      const ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "the child ended: " + answer;
      if (c == '\n') break;
      answer += c;
    }
    return answer == "ok" ? "" : answer;
  }
  // Its input ends; it ends with it.
  void end() {
    if (pid_ <= 0) return;
    ::close(in_);
    ::close(out_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// The scan's acoustic-pass clock: a checkpoint follows whenever a test moves it on by five seconds.
std::atomic<std::int64_t> fake_now{0};
std::int64_t fake_clock() { return fake_now.load(); }

struct Library {
  EditLibrary lib{true, testing::shell_env(false).scratch};
  std::map<std::string, std::string> id_of;  // relPath -> id, after the first scan
  std::vector<Planned> edits;

  explicit Library(std::uint32_t seed) {
    for (int i = 0; i < kTracks; ++i) scan::testing::put_wav(lib / rel_of(i), seed + i, kSeconds);
    stdfs::create_directories(lib / "moved");
    id_of = lib.scan_and_tag_each_track();

    // Every file touched; every even one gets new audio, so the scan reads it again from scratch.
    for (int i = 0; i < kTracks; ++i) {
      if (i % 2 == 0) scan::testing::put_wav(lib / rel_of(i), seed + 100'000 + i, kSeconds);
      touch(lib / rel_of(i), 3600);
    }

    // Each edit on a re-read and on a touched track, spread over the library so that the scan meets
    // some before the edit and some after. A move keeps the entry's content hash and texts, which are
    // not those of a file changed since the last scan: only touched tracks are moved.
    int k = 0;
    for (Edit e : {Edit::rename, Edit::move, Edit::trash, Edit::retitle}) {
      for (bool reread : {e != Edit::move, false}) {
        int i = (k * kTracks) / 8 + 7;
        if ((i % 2 == 0) != reread) ++i;
        ++k;
        Planned p{e, reread, rel_of(i), rel_of(i), id_of.at(rel_of(i)), "", ""};
        const std::string stem = stdfs::path(p.from).stem().native();
        switch (e) {
          case Edit::rename:
            p.to = stdfs::path(p.from).parent_path().native() + "/renamed " + stem + ".wav";
            break;
          case Edit::move:
            p.to = "moved/" + stem + ".wav";
            break;
          case Edit::trash:
            p.to.reset();
            break;
          case Edit::retitle:
            p.title = "Retitled " + stem;
            break;
        }
        edits.push_back(std::move(p));
      }
    }
  }

  // Sets the file's time `ahead` seconds past the one it has: a scan reads it again.
  static void touch(const stdfs::path& p, int ahead) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    const struct timespec times[2] = {{st.st_atim.tv_sec + ahead, 0}, {st.st_mtim.tv_sec + ahead, 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("touch " + p.native());
  }

  // Runs every planned edit in another instance of the program.
  void run_edits_in(OtherInstance& other) {
    for (auto& p : edits) {
      const std::string abs = (lib / p.from).native();
      switch (p.edit) {
        case Edit::rename:
          p.answer = other.run({"rename", abs, stdfs::path(*p.to).stem().native()});
          break;
        case Edit::move:
          p.answer = other.run({"move", abs, (lib / "moved").native()});
          break;
        case Edit::trash:
          p.answer = other.run({"trash", abs});
          break;
        case Edit::retitle:
          p.answer = other.run({"retitle", abs, p.title});
          break;
      }
    }
  }

  // Runs every planned edit the way the page's commands do.
  void run_edits() {
    for (auto& p : edits) {
      const std::string abs = (lib / p.from).native();
      std::expected<void, std::string> r;
      switch (p.edit) {
        case Edit::rename: {
          MetadataEdit m;
          m.abs_path = abs;
          m.file_name = stdfs::path(*p.to).stem().native();
          if (auto t = update_track_metadata(lib.state, m); !t) r = std::unexpected(t.error());
          break;
        }
        case Edit::move:
          if (auto t = move_track_to_directory(lib.state, abs, (lib / "moved").native()); !t)
            r = std::unexpected(t.error());
          break;
        case Edit::trash:
          r = delete_track_to_trash(lib.state, abs, false);
          break;
        case Edit::retitle: {
          MetadataEdit m;
          m.abs_path = abs;
          m.tags.title = p.title;
          if (auto t = update_track_metadata(lib.state, m); !t) r = std::unexpected(t.error());
          break;
        }
      }
      if (!r) p.answer = r.error().empty() ? "failed" : r.error();
    }
  }
};

std::string describe(const Planned& p) {
  return std::string(name_of(p.edit)) + " of " + (p.reread ? "a re-read " : "a touched ") + p.from;
}

// What `tracks` gets wrong about the disk, the tag state and the edits, one line per fault.
std::vector<std::string> faults_of(const Library& l, const std::vector<records::TrackV2>& tracks) {
  std::vector<std::string> faults;
  const stdfs::path& root = l.lib.root();
  std::set<std::string> on_disk;
  for (const auto& f : scan::walk_audio_files(root, {}).files) on_disk.insert(scan::relative_path(root, f));

  std::map<std::string, const records::TrackV2*> listed;
  std::set<std::string> ids;
  for (const auto& t : tracks) {
    if (!listed.emplace(t.rel_path, &t).second) faults.push_back("listed twice: " + t.rel_path);
    if (!ids.insert(t.id).second) faults.push_back("an id listed twice: " + t.rel_path);
    if (!on_disk.contains(t.rel_path)) {
      faults.push_back("listed, not on disk: " + t.rel_path);
      continue;
    }
    const stdfs::path file = root / t.rel_path;
    struct stat st {};
    ::stat(file.c_str(), &st);
    const scan::TrackTags held = scan::read_track_tags(file);
    auto differs = [&](const char* what, const auto& listed_value, const auto& disk_value) {
      if (listed_value != disk_value)
        faults.push_back(t.rel_path + ": " + what + " listed differs from the file's");
    };
    differs("size", t.size, static_cast<std::uint64_t>(st.st_size));
    differs("time", t.last_modified, file_time_to_epoch_ms(st.st_mtim));
    differs("content hash", t.file_hash, records::compute_file_hash(file).value_or(""));
    differs("title", t.title, held.title);
    differs("artist", t.artist, held.artist);
    differs("album", t.album, held.album);
  }
  for (const auto& rel : on_disk)
    if (!listed.contains(rel)) faults.push_back("on disk, not listed: " + rel);

  std::set<std::string> trashed;
  for (const auto& p : l.edits) {
    if (!p.to) {
      trashed.insert(p.id);
      if (listed.contains(p.from)) faults.push_back(describe(p) + ": still listed");
      continue;
    }
    auto it = listed.find(*p.to);
    if (it == listed.end()) {
      faults.push_back(describe(p) + ": not listed at " + *p.to);
      continue;
    }
    if (*p.to != p.from && listed.contains(p.from))
      faults.push_back(describe(p) + ": still listed at its old path");
    if (it->second->id != p.id) faults.push_back(describe(p) + ": listed under another id");
    if (p.edit == Edit::retitle && it->second->title != p.title)
      faults.push_back(describe(p) + ": old title listed");
  }

  auto tag_state = read_tag_state(root.native());
  if (!tag_state || !*tag_state) {
    faults.push_back("no tag state");
  } else {
    for (const auto& [id, names] : (*tag_state)->assignments)
      if (!trashed.contains(id) && !ids.contains(id))
        faults.push_back("tags of an id no longer listed: " + names.front());
  }
  return faults;
}

std::string lines(const std::vector<std::string>& faults) {
  std::ostringstream out;
  for (const auto& f : faults) out << "\n  " << f;
  return out.str();
}

std::vector<records::TrackV2> loaded(const Library& l) {
  auto cache = scan::load_library_cache(l.lib.root().native());
  if (!cache || !*cache) return {};
  return std::move((*cache)->tracks);
}

// The tracks of the scan command's reply, as records.
std::vector<records::TrackV2> reply_tracks(const std::string& reply) {
  std::vector<records::TrackV2> out;
  auto v = json::Value::parse(reply, nullptr, false);
  if (!v.is_object() || !v.contains("tracks")) return out;
  for (const auto& t : v["tracks"]) {
    std::string text = t.dump();
    json::Reader r(text);
    if (auto parsed = records::track_v2_from_json(r)) out.push_back(std::move(*parsed));
  }
  return out;
}

std::map<std::string, std::string> ids_by_rel(const std::vector<records::TrackV2>& tracks) {
  std::map<std::string, std::string> out;
  for (const auto& t : tracks) out[t.rel_path] = t.id + " " + t.title.value_or("-") + " " + t.file_hash;
  return out;
}

// The scan's clock replaced for one test, and given back however the test ends.
struct FakeScanClock {
  decltype(scan::scan_testing::monotonic_ms) saved = scan::scan_testing::monotonic_ms;
  FakeScanClock() { scan::scan_testing::monotonic_ms = &fake_clock; }
  ~FakeScanClock() { scan::scan_testing::monotonic_ms = saved; }
  FakeScanClock(const FakeScanClock&) = delete;
  FakeScanClock& operator=(const FakeScanClock&) = delete;
};

TEST(ScanEdits, EditsMadeWhileAScanRunsAreListedAfterItAfterANewStartAndAfterTheNextScan) {
  const FakeScanClock clock;
  const std::vector<Point> points = {Point::before_walk, Point::content_pass, Point::after_content_checkpoint,
                                     Point::acoustic_pass, Point::before_final_write};
  int wrong = 0;
  const std::size_t rows = 2 * points.size();
  for (std::size_t row = 0; row < rows; ++row) {
    const bool elsewhere = row >= points.size();
    const Point point = points[row % points.size()];
    SCOPED_TRACE(std::string("edits ") + name_of(point) +
                 (elsewhere ? " by another instance" : " by this process"));
    Library l(static_cast<std::uint32_t>(row) * 1'000'000 + 1);
    std::optional<OtherInstance> other;
    if (elsewhere) other.emplace(l.lib.root());

    // The scan's own events say where it is; the edits run on the thread that reports it, so the scan
    // goes on around them everywhere else.
    scan::testing::RecordingApp app;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> acoustic_seen{0};
    std::uint64_t acoustic_base = 0, acoustic_tasks = 0;
    std::mutex hook_mutex;
    std::vector<std::string> checkpointed;  // what library.json alone lacked before the final write
    app.hook = [&](const scan::testing::Event& e) {
      const std::string phase = e.payload.value("phase", "");
      const std::string message = e.payload.value("message", "");
      const bool file = e.payload.contains("path") && e.payload["path"].is_string();
      const auto current = e.payload.value("current", std::uint64_t{0});
      const auto total = e.payload.value("total", std::uint64_t{0});
      bool now = false;
      switch (point) {
        case Point::before_walk:
          now = phase == "listing" && total == 0;
          break;
        case Point::content_pass:
          now = phase == "fingerprint" && file && current == total / 2;
          break;
        case Point::after_content_checkpoint:
          now = phase == "acoustid" && message.starts_with("需要计算");
          break;
        case Point::acoustic_pass:
          if (phase == "acoustid" && message.starts_with("需要计算")) {
            acoustic_base = current;
            acoustic_tasks = total - current;
          }
          if (phase == "acoustid" && file) {
            const std::uint64_t k = acoustic_seen.fetch_add(1) + 1;
            // A checkpoint at a quarter, the edits at half, then the next checkpoint.
            if (k == acoustic_tasks / 4) fake_now += 5'000;
            now = k == acoustic_tasks / 2;
          }
          break;
        case Point::before_final_write:
          now = phase == "acoustid" && message.starts_with("声纹计算完成");
          break;
      }
      if (now && !done.exchange(true)) {
        std::lock_guard g(hook_mutex);
        if (other)
          l.run_edits_in(*other);
        else
          l.run_edits();
        if (point == Point::acoustic_pass) fake_now += 5'000;
      }
      // Before the final write, library.json alone holds every edit that a checkpoint followed.
      if (phase == "acoustid" && message.starts_with("声纹计算完成") &&
          (point == Point::before_walk || point == Point::content_pass || point == Point::acoustic_pass)) {
        auto on_disk = records::library_cache_v2_from_json(testing::slurp(l.lib.cache_file()));
        std::lock_guard g(hook_mutex);
        if (!on_disk) {
          checkpointed.push_back("library.json does not parse");
          return;
        }
        std::map<std::string, const records::TrackV2*> by_rel;
        for (const auto& t : on_disk->tracks) by_rel[t.rel_path] = &t;
        for (const auto& p : l.edits) {
          if (p.to && *p.to != p.from && by_rel.contains(p.from))
            checkpointed.push_back(describe(p) + ": old path");
          if (!p.to && by_rel.contains(p.from)) checkpointed.push_back(describe(p) + ": listed");
          if (p.to && (!by_rel.contains(*p.to) || by_rel[*p.to]->id != p.id))
            checkpointed.push_back(describe(p) + ": not under its id at " + *p.to);
        }
      }
    };
    const auto reply = scan::scan_library_v2_command(l.lib.state, l.lib.root().native(), app.handle());
    // The other instance ends with the scan, as a window closed: what its fold has not done stays in
    // the journal.
    if (other) other->end();
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(done.load()) << "the scan never reached the point";
    for (const auto& p : l.edits) EXPECT_EQ(p.answer, "") << describe(p);
    if (point == Point::acoustic_pass) {
      EXPECT_GT(acoustic_base, 0u);
    }

    const auto after_scan = loaded(l);
    const auto scan_faults = faults_of(l, after_scan);
    EXPECT_TRUE(scan_faults.empty()) << "after the scan:" << lines(scan_faults);
    EXPECT_EQ(ids_by_rel(reply_tracks(*reply)), ids_by_rel(after_scan))
        << "the reply is not the list written";
    EXPECT_TRUE(checkpointed.empty()) << "the last checkpoint lacked:" << lines(checkpointed);

    library_store::for_tests::forget_all();
    const auto restart_faults = faults_of(l, loaded(l));
    EXPECT_TRUE(restart_faults.empty()) << "after a new start:" << lines(restart_faults);

    // A later scan that reads the renamed and moved files again keeps the ids they kept.
    std::uint32_t seed = 7;
    for (const auto& p : l.edits) {
      if (!p.to || *p.to == p.from) continue;
      scan::testing::put_wav(l.lib / *p.to, ++seed, kSeconds);
      Library::touch(l.lib / *p.to, 7200);
    }
    auto again = scan::scan_library(l.lib.root().native(), nullptr);
    ASSERT_TRUE(again) << again.error();
    const auto rescan_faults = faults_of(l, loaded(l));
    EXPECT_TRUE(rescan_faults.empty()) << "after the next scan:" << lines(rescan_faults);

    const bool row_wrong = !scan_faults.empty() || !restart_faults.empty() || !rescan_faults.empty();
    if (row_wrong) ++wrong;
  }
  RecordProperty("rows_with_lost_edits", std::to_string(wrong) + " of " + std::to_string(rows));
  std::printf("rows with lost or misstated edits: %d of %zu\n", wrong, rows);
}

}  // namespace
}  // namespace audiary::library_edit
