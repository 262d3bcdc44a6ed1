/*
 * Checks the file-system layer on a real Linux file system: system error texts, opening only
 * regular files, whole-file reads, atomic replacement that keeps the mode and follows links, the
 * streaming AtomicWriter, the "_under" family that refuses any link or escape below a library
 * root, cleanup of dead writers' temporary files, lock files between processes, the bounded
 * LineReader, and path helpers. Most tests build their own tree in a TempDir; RootAndOutside
 * builds the shared layout of root, links and outside folder and snapshots it with tree(). Tests
 * that change the working folder or umask restore it themselves, and error texts are checked
 * against the C-locale strings below.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace audiary::fs {
namespace {

using namespace std::string_literals;

// System texts are compared in their untranslated form.
class CLocale : public testing::Environment {
 public:
  // Registered at namespace scope during static initialisation, so this runs once before any test
  // and every strerror text comes back untranslated.
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};
// The variable exists only to force registration; the environment object is handed to the test
// framework.
const auto* const kCLocale = testing::AddGlobalTestEnvironment(new CLocale);

// Each text is the system message followed by " (os error N)" with the errno number, the form
// checked in OsErrorText.
const std::string kENOENT = "No such file or directory (os error 2)";
const std::string kEISDIR = "Is a directory (os error 21)";
const std::string kENOTDIR = "Not a directory (os error 20)";
const std::string kEEXIST = "File exists (os error 17)";

using test_support::TempDir;

// The unnamed stream writes and closes at the end of the statement, so the bytes are on disk
// before the next line; failures are not checked.
void put(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing or unreadable file yields an empty string, not an error.
std::string get(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// lstat describes a link itself rather than its target, which the S_ISLNK checks below depend on.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(OsErrorText, SystemMessageAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), kENOENT);
  EXPECT_EQ(os_error_text(EISDIR), kEISDIR);
  EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())), kENOENT);
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::file_exists)), kEEXIST);
  // A number the system has no message for still gets the same "(os error N)" suffix.
  EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");
}

TEST(OpenRegular, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir d;
  stdfs::create_directory(d / "folder");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
  stdfs::create_symlink("/dev/null", d / "to-null");
  stdfs::create_symlink(d / "folder", d / "to-folder");
  stdfs::create_symlink(d / "nowhere", d / "dangling");
  put(d / "file", "x");

  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The guard closes the socket when the test ends, even when an assertion returns early.
  UniqueFd sock_guard(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (d / "sock").native();
  // sun_path must hold the path and its terminating NUL, which is why the memcpy copies size + 1
  // bytes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Links are followed, so the link to a folder reports EISDIR like the folder and the link to
  // /dev/null is refused like a device, while a dangling link reports ENOENT; "file/inside" gets
  // ENOTDIR because a path component is a regular file.
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"folder", kEISDIR},
      {"to-folder", kEISDIR},
      {"fifo", "not a regular file"},
      {"to-null", "not a regular file"},
      {"sock", "not a regular file"},
      {"missing", kENOENT},
      {"dangling", kENOENT},
      {"file/inside", kENOTDIR},
  };
  for (const auto& c : cases) {
    auto r = open_regular(d / c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // The whole-file readers pass the same texts on.
    auto bytes = read_file(d / c.name);
    ASSERT_FALSE(bytes.has_value()) << c.name;
    EXPECT_EQ(bytes.error(), c.error) << c.name;
  }
}

TEST(OpenRegular, ReportsSizeAndModificationTimeAndBlocksNormally) {
  TempDir d;
  put(d / "a.mp3", "12345");
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1700000000 s and
  // 123456789 ns, read back as 1700000000123 ms with the sub-millisecond part dropped.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "a.mp3").c_str(), times, 0), 0);

  auto f = open_regular(d / "a.mp3");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->mtime_ms, 1700000000123);
  // The descriptor blocks normally on reads and is marked close-on-exec, so child processes do not
  // inherit it.
  EXPECT_EQ(::fcntl(f->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  // Before the epoch the milliseconds are floored, not truncated towards zero.
  const timespec before[2] = {{0, UTIME_OMIT}, {-2, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "a.mp3").c_str(), before, 0), 0);
  // -2 s plus 500000000 ns is -1.5 s, reported as -1500 ms.
  EXPECT_EQ(open_regular(d / "a.mp3")->mtime_ms, -1500);
}

TEST(ReadFile, WholeContent) {
  TempDir d;
  // The "s" literal keeps the leading NUL in the string; 200000 extra bytes make a file too large
  // for a single small read.
  const std::string binary = "\0\xFF\x01 bytes"s + std::string(200000, 'z');
  put(d / "bin", binary);
  put(d / "empty", "");
  put(d / "text", "\xE5\x91\xA8 ok");
  put(d / "bad", "ok \xC0\xAF");

  EXPECT_EQ(read_file(d / "bin").value(), binary);
  EXPECT_EQ(read_file(d / "empty").value(), "");
  EXPECT_EQ(read_text_file(d / "text").value(), "\xE5\x91\xA8 ok");
  EXPECT_EQ(read_text_file(d / "empty").value(), "");
  // read_text_file rejects bytes that are not valid UTF-8, while read_file returns the same bytes
  // unchecked.
  EXPECT_EQ(read_text_file(d / "bad").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(d / "bad").value(), "ok \xC0\xAF");
}

TEST(ReadFile, ReadsPastAReportedSizeOfZero) {
  // Files under /proc report size 0 but have content: reading stops at end of file, not at the size.
  auto r = read_file("/proc/self/status");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(r->find("Name:"), std::string::npos);
}

TEST(WriteFileAtomic, CreatesAndReplaces) {
  TempDir d;
  // A fixed umask makes a new file's mode predictable: 0666 & ~022 = 0644.
  const mode_t old_mask = ::umask(022);
  auto r = write_file_atomic(d / "settings.json", "{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(get(d / "settings.json"), "{}");
  EXPECT_EQ(mode_of(d / "settings.json") & 07777, 0644u);

  ASSERT_TRUE(write_file_atomic(d / "settings.json", "{\"libraryRoot\":null}").has_value());
  EXPECT_EQ(get(d / "settings.json"), "{\"libraryRoot\":null}");
  // Empty content replaces the file with an empty one rather than being refused.
  ASSERT_TRUE(write_file_atomic(d / "settings.json", "").has_value());
  EXPECT_EQ(get(d / "settings.json"), "");

  // A relative path with no folder part writes into the working folder.
  const auto cwd = stdfs::current_path();
  stdfs::current_path(d.path());
  const auto rel = write_file_atomic("relative.json", "rel");
  // The working folder is restored before the assertion, so a failure cannot leave other tests in
  // the temporary folder.
  stdfs::current_path(cwd);
  ASSERT_TRUE(rel.has_value()) << rel.error();
  EXPECT_EQ(get(d / "relative.json"), "rel");

  // Only the two targets remain, so no temporary file survives a successful write.
  EXPECT_EQ(d.entries(), (std::set<std::string>{"settings.json", "relative.json"}));
  ::umask(old_mask);
}

TEST(WriteFileAtomic, KeepsTheModeOfAnExistingFile) {
  TempDir d;
  // 0444 is included because replacement swaps the name inside the folder and does not write into
  // the old file, so a read-only target is still replaced.
  for (mode_t mode : {0600u, 0640u, 0755u, 0444u}) {
    const auto p = d / "library.json";
    put(p, "old");
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_TRUE(write_file_atomic(p, "new").has_value());
    EXPECT_EQ(get(p), "new");
    EXPECT_EQ(mode_of(p) & 07777, mode) << std::oct << mode;
    // Removed so each mode is set on a freshly created file.
    stdfs::remove(p);
  }
}

TEST(WriteFileAtomic, FailureLeavesTargetAndFolderUntouched) {
  TempDir d;
  stdfs::create_directory(d / "folder");
  put(d / "folder" / "inside", "keep");
  put(d / "file", "keep");
  // /dev/full is a character device; the link makes the target look like an ordinary name.
  stdfs::create_symlink("/dev/full", d / "to-full");
  const auto before = d.entries();

  const struct {
    stdfs::path target;
    std::string error;
  } cases[] = {
      {d / "missing-folder" / "a.json", kENOENT},
      {d / "folder", kEISDIR},
      {d / "folder/", kEISDIR},
      {d / "file" / "a.json", kENOTDIR},
      // A link is followed; a device at its end is never replaced (nor written to).
      {d / "to-full", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = write_file_atomic(c.target, "data");
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
  }
  EXPECT_EQ(d.entries(), before);  // no temporary file left anywhere
  // The folder's entry is still "inside", so nothing was created in it.
  EXPECT_EQ(stdfs::directory_iterator(d / "folder")->path().filename(), "inside");
  EXPECT_EQ(get(d / "folder" / "inside"), "keep");
  EXPECT_EQ(get(d / "file"), "keep");
  EXPECT_TRUE(S_ISLNK(mode_of(d / "to-full")));
  // The device behind the link is still a character device and was not replaced.
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/full")));
}

// Writes beyond a small file-size limit fail with EFBIG, which stands in for a full disk.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so a write past the limit fails with EFBIG
  // instead of killing the test process; only the soft limit changes.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Restores the limit before the signal handler, the reverse of the constructor, so the lowered
  // limit never applies while the signal is back at its default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  // The limits in force before the constructor, restored whole by the destructor.
  rlimit old_{};
  void (*old_handler_)(int);
};

TEST(WriteFileAtomic, FailedWriteKeepsTheOldContent) {
  TempDir d;
  put(d / "library.json", "old");
  // 64 KiB exceeds the 4096-byte limit, so its write must fail.
  const std::string big(64 * 1024, 'x');
  const std::string kEFBIG = "File too large (os error 27)";
  {
    FileSizeLimit limit(4096);
    auto r = write_file_atomic(d / "library.json", big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kEFBIG);

    // Creating the writer writes nothing, and five bytes of "small" stay under the limit.
    auto w = AtomicWriter::create(d / "library.json");
    ASSERT_TRUE(w.has_value()) << w.error();
    ASSERT_TRUE(w->write("small").has_value());
    EXPECT_EQ(w->write(big).error(), kEFBIG);
    // Once a write failed, nothing can be committed.
    EXPECT_EQ(w->write("more").error(), kEFBIG);
    EXPECT_EQ(w->commit().error(), kEFBIG);
    // After the failed commit only the target is listed, though the writer object still exists.
    EXPECT_EQ(d.entries(), std::set<std::string>{"library.json"});
  }
  // Checked after the limit is lifted and the writer destroyed: the target still holds its old
  // bytes.
  EXPECT_EQ(get(d / "library.json"), "old");
}

TEST(WriteFileAtomic, FollowsSymbolicLinks) {
  // A user who keeps a data file elsewhere and links to it keeps the link: the file it names is
  // replaced atomically in its own folder.
  TempDir d;
  stdfs::create_directory(d / "real");
  put(d / "real" / "settings.json", "old");
  ASSERT_EQ(::chmod((d / "real" / "settings.json").c_str(), 0600), 0);
  // A relative link is resolved from the folder that holds it, so "real/settings.json" names the
  // file inside d / "real".
  stdfs::create_symlink("real/settings.json", d / "link.json");  // relative link
  stdfs::create_symlink(d / "link.json", d / "link2.json");        // a chain of links
  stdfs::create_symlink("real/new.json", d / "dangling.json");

  ASSERT_TRUE(write_file_atomic(d / "link2.json", "new").has_value());
  EXPECT_TRUE(S_ISLNK(mode_of(d / "link.json")));
  EXPECT_TRUE(S_ISLNK(mode_of(d / "link2.json")));
  EXPECT_EQ(get(d / "real" / "settings.json"), "new");
  // The replaced file keeps its own mode of 0600, not the mode of a new file.
  EXPECT_EQ(mode_of(d / "real" / "settings.json") & 07777, 0600u);

  // A dangling link gets its file created where it points, as a plain open would.
  ASSERT_TRUE(write_file_atomic(d / "dangling.json", "created").has_value());
  EXPECT_TRUE(S_ISLNK(mode_of(d / "dangling.json")));
  // The file is created at the link's target, and the link itself stays a link.
  EXPECT_EQ(get(d / "real" / "new.json"), "created");

  stdfs::create_symlink("loop-b", d / "loop-a");
  stdfs::create_symlink("loop-a", d / "loop-b");
  // Two links naming each other fail with ELOOP (40) instead of being followed forever.
  EXPECT_EQ(write_file_atomic(d / "loop-a", "x").error(), "Too many levels of symbolic links (os error 40)");

  // No temporary file is left in d, and every link is still a link.
  EXPECT_EQ(d.entries(), (std::set<std::string>{"real", "link.json", "link2.json", "dangling.json",
                                                "loop-a", "loop-b"}));
  std::set<std::string> real;
  for (const auto& e : stdfs::directory_iterator(d / "real")) real.insert(e.path().filename().native());
  EXPECT_EQ(real, (std::set<std::string>{"settings.json", "new.json"}));
}

TEST(WriteFileAtomic, LongFileNameStillFits) {
  TempDir d;
  // 255 bytes is the usual limit for one name on Linux file systems, so this target leaves no room
  // to make its name longer.
  const std::string name(255, 'n');
  auto r = write_file_atomic(d / name, "x");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The write succeeds and leaves only the target, so a name at the limit is handled too.
  EXPECT_EQ(d.entries(), std::set<std::string>{name});
}

TEST(AtomicWriter, StreamsAndCommits) {
  TempDir d;
  put(d / "fingerprints.json", "old");
  {
    auto w = AtomicWriter::create(d / "fingerprints.json");
    ASSERT_TRUE(w.has_value()) << w.error();
    ASSERT_TRUE(w->write("{\"a\":").has_value());
    ASSERT_TRUE(w->write("1}").has_value());
    EXPECT_EQ(get(d / "fingerprints.json"), "old");  // nothing visible before the commit
    ASSERT_TRUE(w->commit().has_value());
    EXPECT_FALSE(w->commit().has_value());  // a second commit has nothing to commit
  }
  EXPECT_EQ(get(d / "fingerprints.json"), "{\"a\":1}");
  EXPECT_EQ(d.entries(), std::set<std::string>{"fingerprints.json"});
}

TEST(AtomicWriter, DroppedWithoutCommitLeavesTargetAsItWas) {
  TempDir d;
  put(d / "fingerprints.json", "old");
  {
    auto w = AtomicWriter::create(d / "fingerprints.json");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write("partial").has_value());
    AtomicWriter moved = std::move(*w);  // the moved-from writer must not remove the moved file
    // Two entries: the target and the temporary file, now owned by moved; leaving the scope
    // destroys both writers without a commit and removes it.
    EXPECT_EQ(d.entries().size(), 2u);
  }
  EXPECT_EQ(get(d / "fingerprints.json"), "old");
  EXPECT_EQ(d.entries(), std::set<std::string>{"fingerprints.json"});
}

// A library root beside a folder outside it, for the writers of fixed names under the root.
struct RootAndOutside {
  // The temporary folder, deleted with everything below it when the fixture goes.
  TempDir d;
  stdfs::path root, out;
  // Builds a library root with regular files, a folder named like a file, folder links leading out
  // of and within the root, file links leading out, within and nowhere, and a FIFO, beside an
  // outside folder that no call may touch.
  RootAndOutside() {
    // Canonical paths make the links' absolute targets and the tree() lines comparable, whatever
    // the temporary folder's own path is.
    const stdfs::path base = stdfs::canonical(d.path());  // the temporary folder may itself be a link
    root = base / "lib";
    out = base / "outside";
    stdfs::create_directories(root / "_data");
    stdfs::create_directories(out / "dir");
    put(out / "f.json", "outside");
    put(root / "real.json", "inside");
    put(root / "plain", "file");
    stdfs::create_directory(root / "folder.json");
    stdfs::create_directory_symlink(out / "dir", root / "_linked");
    stdfs::create_directory_symlink(root / "_data", root / "_inner");
    stdfs::create_symlink(out / "f.json", root / "_data" / "out.json");
    stdfs::create_symlink(out / "new.json", root / "_data" / "dangling.json");
    stdfs::create_symlink(root / "real.json", root / "_data" / "in.json");
    EXPECT_EQ(::mkfifo((root / "_data" / "fifo.json").c_str(), 0644), 0);
  }
  // Every entry below the root and outside it, with each file's bytes and each link's target.
  std::set<std::string> tree() const {
    std::set<std::string> out_set;
    for (const auto& top : {root, out}) {
      // Directory links are not entered by default, so _linked and _inner appear as links instead
      // of having their targets listed twice.
      for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it) {
        const auto& p = it->path();
        std::string line = p.native();
        // A link is recorded by its target text and a file by its bytes, so both retargeting and
        // rewriting change the snapshot.
        if (it->is_symlink()) line += " -> " + stdfs::read_symlink(p).native();
        else if (it->is_regular_file()) line += " = " + get(p);
        out_set.insert(line);
      }
    }
    return out_set;
  }
};

TEST(UnderRoot, LinksAreRefusedAndNothingIsWritten) {
  const std::string kRefused = "path not under library root";
  using Op = std::function<std::string(const stdfs::path& root, const stdfs::path& rel)>;
  // Turns a result into "ok" or its error text, so every operation is compared as one string.
  auto text_of = [](auto r) { return r ? std::string("ok") : r.error(); };
  const Op write = [&](const stdfs::path& root, const stdfs::path& rel) {
    return text_of(write_file_atomic_under(root, rel, "new"));
  };
  const Op stream = [&](const stdfs::path& root, const stdfs::path& rel) {
    auto w = AtomicWriter::create_under(root, rel);
    if (!w) return w.error();
    if (auto r = w->write("new"); !r) return r.error();
    return text_of(w->commit());
  };
  const Op open_new = [&](const stdfs::path& root, const stdfs::path& rel) {
    return text_of(open_file_under(root, rel, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  };
  const Op make_folder = [&](const stdfs::path& root, const stdfs::path& rel) {
    return text_of(open_folder_under(root, rel, true));
  };
  // The readers of the same names refuse what the writers refuse, with the same texts.
  auto read_text_of = [](auto r) { return r ? std::string("ok") : r.error().text; };
  const Op read = [&](const stdfs::path& root, const stdfs::path& rel) {
    return read_text_of(read_file_under(root, rel));
  };
  const Op read_text = [&](const stdfs::path& root, const stdfs::path& rel) {
    return read_text_of(read_text_file_under(root, rel));
  };
  const Op open_read = [&](const stdfs::path& root, const stdfs::path& rel) {
    return read_text_of(open_regular_under(root, rel));
  };
  const Op lock = [&](const stdfs::path& root, const stdfs::path& rel) {
    return text_of(lock_file_under(root, rel, true));
  };
  // Folder creation is left out of the file operations and joins only the cases where it must fail
  // the same way.
  const std::vector<Op> file_ops{write, stream, open_new, read, read_text, open_read, lock};
  std::vector<Op> all_ops = file_ops;
  all_ops.push_back(make_folder);
  // Every link is refused, even one whose target is inside the root. The empty relative path names
  // the root itself, and absolute or ".." paths are refused before anything is opened.
  const struct {
    const char* what;
    stdfs::path rel;
    std::vector<Op> ops;
    std::string error;
  } cases[] = {
      {"file is a link out", "_data/out.json", file_ops, kRefused},
      {"file is a dangling link out", "_data/dangling.json", file_ops, kRefused},
      {"file is a link inside the root", "_data/in.json", file_ops, kRefused},
      {"folder is a link out", "_linked/f.json", file_ops, kRefused},
      {"folder is a link out", "_linked", {make_folder}, kRefused},
      {"folder below a link out", "_linked/a/b", {make_folder}, kRefused},
      {"folder is a link inside the root", "_inner/x.json", file_ops, kRefused},
      {"up and out", "../outside/f.json", file_ops, kRefused},
      {"up and out", "_data/../../outside/x", {make_folder}, kRefused},
      {"absolute", "/tmp/x.json", all_ops, kRefused},
      // Not links: the system's own words.
      {"a file on the way", "plain/x.json", all_ops, kENOTDIR},
      {"a folder as the file", "folder.json", file_ops, kEISDIR},
      {"the root as the file", "", file_ops, kEISDIR},
      {"a FIFO as the file", "_data/fifo.json", file_ops, "not a regular file"},
      {"a missing folder", "missing/x.json", file_ops, kENOENT},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE(std::string(c.what) + " " + c.rel.native() + " op " + std::to_string(i));
      // A fresh fixture for each case and operation, so no operation's leftovers can hide
      // another's.
      RootAndOutside r;
      struct stat before {};
      ASSERT_EQ(::stat((r.out / "f.json").c_str(), &before), 0);
      const auto tree = r.tree();
      EXPECT_EQ(c.ops[i](r.root, c.rel), c.error);
      EXPECT_EQ(r.tree(), tree);  // nothing made, changed or left behind, inside or out
      struct stat after {};
      ASSERT_EQ(::stat((r.out / "f.json").c_str(), &after), 0);
      // The modification time also catches a write through a link that left the outside file with
      // the same bytes, which tree() alone would miss.
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
  }
}

// Each reader error carries the errno as err beside the text, so a caller can tell a missing file
// (ENOENT) from one it may not read (err 0).
TEST(UnderRoot, ReadsTellAMissingFileFromOneThatMayNotBeRead) {
  RootAndOutside r;
  put(r.root / "_data" / "tags.json", "\xE5\x91\xA8 ok");
  put(r.root / "_data" / "bad.json", "ok \xC0\xAF");
  auto read = read_file_under(r.root, "_data/tags.json");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "\xE5\x91\xA8 ok");
  auto opened = open_regular_under(r.root, "_data/tags.json");
  ASSERT_TRUE(opened) << opened.error().text;
  // 6 bytes: three for the UTF-8 character and three for " ok".
  EXPECT_EQ(opened->size, 6u);
  // The "_under" open reports the same modification time as the plain path-based open.
  EXPECT_EQ(opened->mtime_ms, open_regular(r.root / "_data" / "tags.json")->mtime_ms);
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  // read_file_under returns the raw bytes; only the text reader checks UTF-8.
  EXPECT_EQ(read_file_under(r.root, "_data/bad.json").value(), "ok \xC0\xAF");

  const struct {
    const char* what;
    stdfs::path root, rel;
    std::string text;
    // 0 where the refusal does not come from a system call.
    int err;
  } cases[] = {
      {"a missing file", r.root, "_data/none.json", kENOENT, ENOENT},
      {"a missing folder", r.root, "missing/x.json", kENOENT, ENOENT},
      {"a missing root", r.root / "unplugged", "_data/x.json", kENOENT, ENOENT},
      {"a file on the way", r.root, "plain/x.json", kENOTDIR, ENOTDIR},
      {"a folder as the file", r.root, "folder.json", kEISDIR, EISDIR},
      // Whatever a link names, there or not: the refusal, never "missing".
      {"a dangling link", r.root, "_data/dangling.json", "path not under library root", 0},
      {"a file below a folder link", r.root, "_linked/none.json", "path not under library root", 0},
      {"a FIFO", r.root, "_data/fifo.json", "not a regular file", 0},
      {"bytes that are not UTF-8", r.root, "_data/bad.json", "stream did not contain valid UTF-8", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_text_file_under(c.root, c.rel);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_EQ(got.error().err, c.err);
  }
}

TEST(UnderRoot, WritesCreateFoldersAndKeepTheMode) {
  RootAndOutside r;
  // With creation on, every missing folder on the way is made, here two levels.
  auto folder = open_folder_under(r.root, "_playlists/deeper", true);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(stdfs::is_directory(r.root / "_playlists" / "deeper"));
  // An existing folder is opened with creation off.
  ASSERT_TRUE(open_folder_under(r.root, "_playlists", false));  // already there

  put(r.root / "_data" / "tags.json", "old");
  ASSERT_EQ(::chmod((r.root / "_data" / "tags.json").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic_under(r.root, "_data/tags.json", "new"));
  EXPECT_EQ(get(r.root / "_data" / "tags.json"), "new");
  EXPECT_EQ(mode_of(r.root / "_data" / "tags.json") & 07777, 0600u);
  // "./" and the doubled slash are accepted and normalised rather than refused.
  ASSERT_TRUE(write_file_atomic_under(r.root, "./_playlists//deeper/a.m3u", "x"));
  EXPECT_EQ(get(r.root / "_playlists" / "deeper" / "a.m3u"), "x");

  auto opened = open_file_under(r.root, "_data/tags.json", O_RDONLY, 0);
  ASSERT_TRUE(opened) << opened.error();
  char buf[8];
  // Three bytes, "new", from the file written above.
  EXPECT_EQ(::read(opened->get(), buf, sizeof buf), 3);

  // The root is never made: a missing one is an unplugged disk, not a place to plant folders.
  const auto gone = r.root.parent_path() / "unplugged";
  EXPECT_EQ(open_folder_under(gone, "_data", true).error(), kENOENT);
  EXPECT_EQ(write_file_atomic_under(gone, "_data/x.json", "x").error(), kENOENT);
  // Neither call created the missing root.
  EXPECT_FALSE(stdfs::exists(gone));
}

TEST(AtomicWriter, RemovesTheTemporaryFilesOfDeadWritersOfTheSameTarget) {
  // The cleanup is checked for both the path-based and the under-root writers.
  for (const bool under_root : {true, false}) {
    SCOPED_TRACE(under_root ? "under the root" : "by path");
    TempDir d;
    stdfs::create_directory(d / "_data");
    const auto data = d / "_data";
    const std::string pid = std::to_string(::getpid());
    // Left by killed writers: another process's, and an unheld one with this process's pid.
    std::set<std::string> dead = {".library.json.tmp-99999999-0", ".library.json.tmp-" + pid + "-777777"};
    // Not leftovers of library.json: another target's, and names of another form.
    const std::set<std::string> kept = {".fingerprints.json.tmp-1-0", ".library.json.tmp-1", ".library.json.tmp-x-1",
                                        "library.json.tmp-1-2", ".library.json.tmp-1-2.mp3"};
    for (const auto& n : dead) put(data / n, "partial");
    for (const auto& n : kept) put(data / n, "other");
    put(data / "library.json", "old");
    // And one a writer really left when it was killed mid-write.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto w = under_root ? AtomicWriter::create_under(d.path(), "_data/library.json")
                          : AtomicWriter::create(data / "library.json");
      if (w) (void)w->write("half");
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::set<std::string> killed_left;
    // The child's file is found by its pid in the name, since its counter is not known here.
    for (const auto& e : stdfs::directory_iterator(data))
      if (e.path().filename().native().find(".tmp-" + std::to_string(child) + "-") != std::string::npos)
        killed_left.insert(e.path().filename().native());
    ASSERT_EQ(killed_left.size(), 1u);
    dead.insert(*killed_left.begin());

    // A live writer of the same file, in this process: its temporary file stays.
    auto live = under_root ? AtomicWriter::create_under(d.path(), "_data/library.json")
                           : AtomicWriter::create(data / "library.json");
    ASSERT_TRUE(live) << live.error();
    ASSERT_TRUE(live->write("from the live writer"));
    std::set<std::string> before;
    for (const auto& e : stdfs::directory_iterator(data)) before.insert(e.path().filename().native());

    auto w = under_root ? write_file_atomic_under(d.path(), "_data/library.json", "new")
                        : write_file_atomic(data / "library.json", "new");
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(get(data / "library.json"), "new");
    std::set<std::string> after;
    for (const auto& e : stdfs::directory_iterator(data)) after.insert(e.path().filename().native());
    // The write must remove exactly the dead files: everything present before, minus the dead
    // names, the live writer's file included.
    std::set<std::string> want = before;
    for (const auto& n : dead) want.erase(n);
    EXPECT_EQ(after, want);

    // The live writer still commits after the cleanup, leaving only the kept names and the target.
    ASSERT_TRUE(live->commit());
    EXPECT_EQ(get(data / "library.json"), "from the live writer");
    after.clear();
    for (const auto& e : stdfs::directory_iterator(data)) after.insert(e.path().filename().native());
    want = kept;
    want.insert("library.json");
    EXPECT_EQ(after, want);
  }
}

// The lock between processes: held while its holder lives, free once it is killed.
TEST(LockFileUnder, HeldByALiveProcessOnlyAndNeverThroughALink) {
  RootAndOutside r;
  const stdfs::path rel = "_data/x.lock";
  // With creation off, a missing lock file gives ENOENT and is not created.
  EXPECT_EQ(lock_file_under(r.root, rel, false).error(), kENOENT);
  EXPECT_FALSE(stdfs::exists(r.root / rel));
  // A lock reached through a folder link is refused like any other path below the root.
  EXPECT_EQ(lock_file_under(r.root, "_inner/x.lock", true).error(), "path not under library root");

  // The child reports over the pipe once it holds the lock, so the parent checks only after the
  // lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = lock_file_under(r.root, rel, true);
    const char c = held ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    // The child waits here until it is killed, holding the lock the whole time.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  // Opens the file anew and tries a non-blocking exclusive flock; EWOULDBLOCK means another open
  // description holds it.
  auto held_by = [&]() {
    const int fd = ::open((r.root / rel).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  };
  EXPECT_TRUE(held_by()) << "the live child holds the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The system drops a killed process's flock, so the lock is free again.
  EXPECT_FALSE(held_by()) << "a killed holder's lock is gone";
  // The file now exists, so creation off succeeds and this process takes the lock.
  auto mine = lock_file_under(r.root, rel, false);
  ASSERT_TRUE(mine) << mine.error();
  // lstat_under describes the entry itself, reached only through real folders below the root.
  EXPECT_TRUE(S_ISREG(lstat_under(r.root, rel)->st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_under(r.root, "_data/out.json")->st_mode)) << "a link is described, not followed";
  EXPECT_FALSE(lstat_under(r.root, "_inner/x.lock")) << "nor reached through a folder that is a link";
}

// What each line of a file reads as, with lines of at most 4 bytes; "|" stands for the line break.
TEST(LineReader, LinesUpToTheBoundAndHowTheFileEnds) {
  const struct {
    std::string text;
    // "cut" is a last line with no line break; "too long" is a line over the bound. A bound of 4
    // counts bytes without the line break, so "abcd" is still a line.
    std::string want;  // each result: "line:<bytes>", "cut:<bytes>", "end", "too long"
  } cases[] = {
      {"", "end"},
      {"a|bb|", "line:a line:bb end"},
      {"||", "line: line: end"},
      {"abcd|", "line:abcd end"},
      {"ab|cd", "line:ab cut:cd end"},
      {"abcde|f|", "too long too long"},
      {"ab|abcdefgh", "line:ab too long too long"},
      {"ab|abcd", "line:ab cut:abcd end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir d;
    std::string text = c.text;
    std::replace(text.begin(), text.end(), '|', '\n');
    put(d / "f", text);
    const int fd = ::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineReader lines(fd, 4);
    std::string got;
    bool long_seen = false;  // a second call after "too long" shows it stays so
    // At most 10 calls, so a reader that never ends cannot hang the test.
    for (int i = 0; i < 10; ++i) {
      std::string_view line;
      const auto next = lines.next(line);
      if (!got.empty()) got += ' ';
      if (next == LineReader::Next::line) got += "line:" + std::string(line);
      if (next == LineReader::Next::cut) got += "cut:" + std::string(line);
      if (next == LineReader::Next::end) got += "end";
      if (next == LineReader::Next::too_long) got += "too long";
      if (next == LineReader::Next::failed) got += "failed " + lines.error();
      if (next == LineReader::Next::end || next == LineReader::Next::failed) break;
      // exchange returns the previous flag, so the loop stops at the second "too long" and never
      // at the first.
      if (next == LineReader::Next::too_long && std::exchange(long_seen, true)) break;
    }
    ::close(fd);
    EXPECT_EQ(got, c.want);
  }
}

// Lines that span many reads, and more lines than one read holds, come back byte for byte.
TEST(LineReader, LinesAcrossReads) {
  TempDir d;
  std::vector<std::string> want;
  std::string text;
  // Lengths from empty to 200000, the reader's bound, with three on either side of 65536, make
  // lines span many reads; the letters vary with position and length, so a misplaced byte shows.
  for (std::size_t len : {0u, 1u, 70000u, 3u, 200000u, 65535u, 65536u, 65537u, 5u}) {
    std::string line(len, 'a');
    for (std::size_t i = 0; i < len; ++i) line[i] = static_cast<char>('a' + (i * 7 + len) % 26);
    text += line + "\n";
    want.push_back(line);
  }
  // 30000 short lines make more lines than one read can hold.
  for (int i = 0; i < 30000; ++i) {
    want.push_back(std::to_string(i));
    text += want.back() + "\n";
  }
  put(d / "f", text);
  const int fd = ::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader lines(fd, 200000);
  std::vector<std::string> got;
  std::string_view line;
  LineReader::Next next;
  while ((next = lines.next(line)) == LineReader::Next::line) got.emplace_back(line);
  ::close(fd);
  EXPECT_EQ(next, LineReader::Next::end);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // A read that fails says so.
  LineReader closed(-1, 10);
  // Reading descriptor -1 fails with EBADF, reported as failed with the system text.
  EXPECT_EQ(closed.next(line), LineReader::Next::failed);
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
}

TEST(LockPath, EquivalentPathsShareOneLock) {
  TempDir d;
  // The lock is dropped when l goes out of scope; only the mutex address is kept, to compare which
  // mutex a path maps to.
  auto mutex_of = [](const stdfs::path& p) {
    auto l = lock_path(p);
    return l.mutex();
  };
  const stdfs::path dir = stdfs::canonical(d.path());  // as the working folder will report it
  const auto cwd = stdfs::current_path();
  stdfs::current_path(dir);
  std::mutex* const base = mutex_of(dir / "lib" / "library.json");
  // None of these paths exist on disk, "lib/x/.." included, so they can only share a mutex by
  // normalising the text against the working folder; the trailing slash is ignored too.
  for (const stdfs::path& same : {stdfs::path("lib/library.json"), stdfs::path("./lib/library.json"),
                                  stdfs::path("lib/x/../library.json"), stdfs::path("lib//library.json"),
                                  dir / "lib" / "." / "library.json", stdfs::path("lib/library.json/")}) {
    EXPECT_EQ(mutex_of(same), base) << same;
  }
  EXPECT_NE(mutex_of("lib/fingerprints.json"), base);
  // Case matters: a name differing only in case gets its own mutex.
  EXPECT_NE(mutex_of("lib/Library.json"), base);
  stdfs::current_path(cwd);
}

TEST(Canonicalize, ResolvesLinksAndRelativePaths) {
  TempDir d;
  const stdfs::path base = stdfs::canonical(d.path());  // the temporary folder may itself be a link
  stdfs::create_directories(base / "music" / "sub");
  put(base / "music" / "a.mp3", "x");
  stdfs::create_directory_symlink(base / "music", base / "link");
  stdfs::create_directory_symlink("music/sub", base / "sublink");

  const auto cwd = stdfs::current_path();
  stdfs::current_path(base);
  const struct {
    stdfs::path in;
    stdfs::path out;
  } cases[] = {
      {"music", base / "music"},
      {"music/", base / "music"},
      {"./music/../music/a.mp3", base / "music" / "a.mp3"},
      {base / "link", base / "music"},
      {base / "link" / "a.mp3", base / "music" / "a.mp3"},
      // ".." applies to the link's target, not to the link's own name.
      {"sublink/../a.mp3", base / "music" / "a.mp3"},
  };
  for (const auto& c : cases) {
    // Links are resolved and relative paths are taken from the working folder; a trailing slash is
    // dropped.
    auto r = canonicalize(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  EXPECT_EQ(canonicalize("missing").error(), kENOENT);
  // A path through a regular file fails with ENOTDIR.
  EXPECT_EQ(canonicalize("music/a.mp3/x").error(), kENOTDIR);
  stdfs::current_path(cwd);
}

TEST(IsUnder, WholeComponents) {
  const struct {
    const char* path;
    const char* root;
    bool under;
  } cases[] = {
      {"/music", "/music", true},  // the root itself is inside
      {"/music/a.mp3", "/music", true},
      {"/music/sub/a.mp3", "/music/", true},
      {"/music2/a.mp3", "/music", false},
      {"/music2", "/music", false},
      {"/mus", "/music", false},
      {"/music", "/music/sub", false},
      {"/other/music/a.mp3", "/music", false},
      {"/a.mp3", "/", true},
      {"/", "/", true},
      {"/Music/a.mp3", "/music", false},
  };
  // Whole components are compared, case-sensitively: "/music2" is not under "/music", and a
  // trailing slash on the root makes no difference.
  for (const auto& c : cases) EXPECT_EQ(is_under(c.path, c.root), c.under) << c.path << " in " << c.root;
}

TEST(RenameNoreplace, NeverReplaces) {
  TempDir d;
  put(d / "a.mp3", "a");
  put(d / "b.mp3", "b");
  stdfs::create_directory(d / "folder");

  auto r = rename_noreplace(d / "a.mp3", d / "b.mp3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kEEXIST);
  // An existing folder blocks the rename just as an existing file does, with EEXIST.
  EXPECT_EQ(rename_noreplace(d / "a.mp3", d / "folder").error(), kEEXIST);
  EXPECT_EQ(get(d / "a.mp3"), "a");
  EXPECT_EQ(get(d / "b.mp3"), "b");

  // A free name inside the folder is accepted and the file moves there.
  ASSERT_TRUE(rename_noreplace(d / "a.mp3", d / "folder" / "c.mp3").has_value());
  EXPECT_FALSE(stdfs::exists(d / "a.mp3"));
  EXPECT_EQ(get(d / "folder" / "c.mp3"), "a");

  EXPECT_EQ(rename_noreplace(d / "missing", d / "x").error(), kENOENT);
}

TEST(RenameNoreplace, SamePathIsANoOp) {
  TempDir d;
  put(d / "b.mp3", "b");
  const auto cwd = stdfs::current_path();
  stdfs::current_path(d.path());
  for (const auto& [from, to] : {std::pair<stdfs::path, stdfs::path>{"b.mp3", "b.mp3"},
                                 {"b.mp3", "./b.mp3"},
                                 {"x/../b.mp3", stdfs::canonical(d.path()) / "b.mp3"}}) {
    // Same-path renames succeed and change nothing, even through "x/..", where x does not exist,
    // and the absolute canonical spelling.
    auto r = rename_noreplace(from, to);
    EXPECT_TRUE(r.has_value()) << from << " -> " << to << ": " << r.error();
  }
  stdfs::current_path(cwd);
  EXPECT_EQ(get(d / "b.mp3"), "b");
}

TEST(Exists, FollowsLinks) {
  TempDir d;
  put(d / "file", "x");
  stdfs::create_directory(d / "folder");
  stdfs::create_symlink(d / "folder", d / "to-folder");
  stdfs::create_symlink(d / "nowhere", d / "dangling");
  const struct {
    const char* name;
    bool exists, is_dir;
  } cases[] = {
      {"file", true, false},     {"folder", true, true},   {"to-folder", true, true},
      {"dangling", false, false}, {"missing", false, false}, {"file/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(d / c.name), c.exists) << c.name;
    EXPECT_EQ(fs::is_directory(d / c.name), c.is_dir) << c.name;
  }
  // An empty path counts as missing.
  EXPECT_FALSE(fs::exists(""));
}

TEST(MoveAsideCorrupt, KeepsTheBytesUnderANewName) {
  TempDir d;
  put(d / "library.json", "{broken");
  auto r = move_aside_corrupt(d / "library.json");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->parent_path(), d.path());
  const std::string name = r->filename().native();
  const std::string prefix = "library.json.corrupt-";
  // The name must start with "library.json.corrupt-", and the part after that must be all digits.
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  const std::string stamp = name.substr(prefix.size());
  EXPECT_TRUE(!stamp.empty() && std::all_of(stamp.begin(), stamp.end(), ::isdigit)) << name;
  EXPECT_FALSE(stdfs::exists(d / "library.json"));
  EXPECT_EQ(get(*r), "{broken");

  // Two corrupt files moved aside in quick succession never overwrite each other.
  std::set<std::string> asides{name};
  for (int i = 0; i < 5; ++i) {
    put(d / "library.json", std::to_string(i));
    auto again = move_aside_corrupt(d / "library.json");
    ASSERT_TRUE(again.has_value()) << again.error();
    // Each move in quick succession gets a name not used before, so no earlier copy is
    // overwritten.
    EXPECT_TRUE(asides.insert(again->filename().native()).second);
    EXPECT_EQ(get(*again), std::to_string(i));
  }

  // A missing file gives ENOENT instead of an empty copy.
  EXPECT_EQ(move_aside_corrupt(d / "missing.json").error(), kENOENT);
}

}  // namespace
}  // namespace audiary::fs
