#pragma once
// File-system building blocks. Every failure text is "system message (os error N)".
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audiary::fs {

namespace stdfs = std::filesystem;

// "No such file or directory (os error 2)"
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

// Opens a regular file for reading without ever blocking (O_NONBLOCK, then fstat; the flag is cleared
// afterwards). A folder fails with the EISDIR text, any other non-regular file with "not a regular file".
std::expected<OpenFile, std::string> open_regular(const stdfs::path& p);

// Whole-file reads through open_regular.
std::expected<std::string, std::string> read_file(const stdfs::path& p);
// As read_file, and the bytes must be UTF-8: "stream did not contain valid UTF-8" otherwise.
std::expected<std::string, std::string> read_text_file(const stdfs::path& p);

// Whole-file write that never leaves a partial file: temporary file in the same folder, fsync,
// rename over the target, fsync of the folder. An existing target's permission bits are kept.
// Does not create the folder.
std::expected<void, std::string> write_file_atomic(const stdfs::path& p, std::string_view data);

// A target that is a symbolic link is followed: the file it names is replaced and the link stays.
// A target that is a folder fails with the EISDIR text, any other non-regular file with
// "not a regular file"; on every failure the target is untouched and no temporary file is left.
// Temporary files of the same target left by a writer that died (their names as is_atomic_temp_name
// describes, no longer held by a live writer) are removed after each successful write.

// Streaming variant: bytes go to the temporary file as they are written; commit() makes them the
// target's content. A writer dropped without commit, or whose write failed, leaves the target as it was.
class AtomicWriter {
 public:
  static std::expected<AtomicWriter, std::string> create(const stdfs::path& target);
  // As create, for a fixed name under the library root: the folders and the target are reached as
  // open_file_under reaches them, and a target that is a link is refused, not followed.
  static std::expected<AtomicWriter, std::string> create_under(const stdfs::path& root, const stdfs::path& rel_file);
  AtomicWriter(AtomicWriter&&) noexcept;
  ~AtomicWriter();  // removes the temporary file unless committed
  std::expected<void, std::string> write(std::string_view bytes);
  std::expected<void, std::string> commit();

 private:
  AtomicWriter() = default;
  static std::expected<AtomicWriter, std::string> create_in(UniqueFd dir, std::string name, bool refuse_link);
  UniqueFd dir_;  // the target's folder; every name below is taken relative to it
  std::string name_, temp_;
  UniqueFd fd_;
  bool committed_ = false;
  mode_t mode_ = 0;
  bool keep_mode_ = false;
  std::string failed_;  // first failure; the temporary file is already gone
  void abandon();
};

// The temporary names of the atomic writers: "." + the target's name + ".tmp-" + digits + "-" + digits.
// Such a file is never a user's file (the scan never takes one for a track).
bool is_atomic_temp_name(std::string_view name);

// Fixed names under the library root (its data folder, playlists, lyric files) are written without
// following links, so that a link planted there cannot send a write out of the library.
inline constexpr const char* kNotUnderRoot = "path not under library root";

// Reaches `rel` under the canonical `root` one component at a time with O_NOFOLLOW; a symbolic link in
// any component is refused with "path not under library root", as is a ".." or an absolute `rel`. A
// component that is another kind of file fails with the system's text (ENOTDIR). The root itself is
// opened as it is named. With `create_missing`, missing folders below the root are made (never the root).
std::expected<UniqueFd, std::string> open_folder_under(const stdfs::path& root, const stdfs::path& rel_folder,
                                                       bool create_missing);
// The file `rel_file` under `root`, its folders reached as open_folder_under reaches them (none made) and
// the file opened with `flags` | O_NOFOLLOW | O_CLOEXEC without blocking on a FIFO (the descriptor blocks
// as usual afterwards, unless `flags` holds O_NONBLOCK): a link is refused as above, a folder fails with
// the EISDIR text, any other non-regular file with "not a regular file".
std::expected<UniqueFd, std::string> open_file_under(const stdfs::path& root, const stdfs::path& rel_file, int flags,
                                                     mode_t mode);
// write_file_atomic for a fixed name under `root`: the folder is reached by open_folder_under (not
// made), the temporary file is created, renamed and synced within that folder, and a target that is a
// link is refused rather than followed.
std::expected<void, std::string> write_file_atomic_under(const stdfs::path& root, const stdfs::path& rel_file,
                                                         std::string_view data);

// The status of `rel` under `root` (lstat: a link there is described, not followed), its folders reached
// as open_folder_under reaches them. None when it cannot be reached that way (missing, or a link on the
// way).
std::optional<struct ::stat> lstat_under(const stdfs::path& root, const stdfs::path& rel);

// Holds the lock (flock, exclusive) of the fixed name `rel_file` under `root` between processes: the file
// is reached as open_file_under reaches it (made when missing with `create`; its folder must exist), and
// the call waits while another process holds the lock. The lock lasts while the descriptor stays open; a
// process that dies releases it.
std::expected<UniqueFd, std::string> lock_file_under(const stdfs::path& root, const stdfs::path& rel_file,
                                                     bool create);

// As lock_file_under with `create`, and a name there that is no regular file (a folder, a FIFO, a
// link, ...) is first moved aside within its folder as "<name>.corrupt-<epoch ms>" (given in `aside`,
// relative to `root`) for a fresh file; two processes that do so at once lock one file.
std::expected<UniqueFd, std::string> lock_file_under_setting_aside(const stdfs::path& root,
                                                                   const stdfs::path& rel_file,
                                                                   std::optional<stdfs::path>& aside);

// Reads an open file's lines one at a time through a buffer of its own: memory holds one line (at most
// `max_line` bytes) and one read's worth, however large the file or its lines.
class LineReader {
 public:
  LineReader(int fd, std::size_t max_line);
  enum class Next {
    line,      // the next line, without its line break
    end,       // the file ended after a line break (or was empty)
    cut,       // the file ended within a line: its bytes are given, without a line break
    too_long,  // more than `max_line` bytes without a line break; nothing more is read
    failed,    // a read failed: error()
  };
  // `line` stays valid until the next call.
  Next next(std::string_view& line);
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins in buf_
  std::size_t scanned_ = 0;  // bytes of that line already searched for a line break
  bool eof_ = false;
  bool too_long_ = false;
  std::string error_;
};

// Why a read of a fixed name under the root failed: the text (open_regular's texts, and
// "path not under library root" for a link anywhere below the root) and the system's error number
// behind it, 0 when the text is not the system's (a link, a file that is not a regular one, bytes
// that are not UTF-8). ENOENT means the file or one of its folders (or the root) is not there.
struct ReadFailure {
  std::string text;
  int err = 0;
};
// The readers of the same names, reaching the file the way the writers do: open_file_under with
// O_RDONLY (no link followed below the root, regular files only, never blocking on a FIFO).
std::expected<OpenFile, ReadFailure> open_regular_under(const stdfs::path& root, const stdfs::path& rel_file);
std::expected<std::string, ReadFailure> read_file_under(const stdfs::path& root, const stdfs::path& rel_file);
// As read_file_under, and the bytes must be UTF-8 (read_text_file's text otherwise).
std::expected<std::string, ReadFailure> read_text_file_under(const stdfs::path& root,
                                                             const stdfs::path& rel_file);

// As lstat_under, with the reason when there is no status: ENOENT (or ENOTDIR) when the entry or a
// folder on its way is not there, "path not under library root" (err 0) for a link on the way or a
// path that is no plain one under the root, the system's error otherwise.
std::expected<struct ::stat, ReadFailure> status_under(const stdfs::path& root, const stdfs::path& rel);

// Calls on an open descriptor, each with the system's text on failure; an interrupted call is retried.
// Reads up to `capacity` bytes; 0 at the end of the file.
std::expected<std::size_t, std::string> read_some(int fd, char* buf, std::size_t capacity);
// Back to the file's first byte.
std::expected<void, std::string> rewind(int fd);
std::expected<void, std::string> write_all(int fd, std::string_view bytes);
// The file's bytes (and what is needed to read them back) reach the disk (fdatasync).
std::expected<void, std::string> sync_data(int fd);
// The file, or a folder's entries, and all its metadata reach the disk (fsync).
std::expected<void, std::string> sync_file(int fd);
// Cuts the file (or lengthens it with zero bytes) to `size` bytes (ftruncate).
std::expected<void, std::string> truncate_to(int fd, std::uint64_t size);
// A folder's entries reach the disk; a file system that cannot sync a folder counts as done.
std::expected<void, std::string> sync_folder(int fd);
// Removes the file `name` of the folder `dir` (unlinkat).
std::expected<void, std::string> remove_at(int dir, const std::string& name);
// Opens `name` relative to the folder `dir` (openat, O_CLOEXEC added); the error is the call's errno.
std::expected<UniqueFd, int> open_at(int dir, const char* name, int flags);
// Renames within or between open folders (renameat); an existing `to` is replaced.
std::expected<void, std::string> rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
// stat (links followed) and fstat.
std::expected<struct stat, std::string> stat_path(const stdfs::path& p);
std::expected<struct stat, std::string> stat_fd(int fd);
// lstat, and fstatat of `name` in the folder `dir` without following a link; the error is the errno.
std::expected<struct stat, int> lstat_path(const stdfs::path& p);
std::expected<struct stat, int> lstat_at(int dir, const std::string& name);
// True when both name the same file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads up to `n` bytes at `offset` (pread); 0 at the end of the file.
std::expected<std::size_t, std::string> read_some_at(int fd, char* buf, std::size_t n, std::uint64_t offset);
// Reads exactly `n` bytes at `offset`; a file that ends first fails with "failed to fill whole buffer".
std::expected<void, std::string> read_exact_at(int fd, char* buf, std::size_t n, std::uint64_t offset);
// Writes all of `bytes` at `offset` (pwrite).
std::expected<void, std::string> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);
// Copies up to `n` bytes from `*from_offset` of `from` to the current end of `to` within the kernel
// (copy_file_range), advancing `*from_offset`; 0 at the end of `from`. The error is the errno.
std::expected<std::size_t, int> copy_some(int from, std::uint64_t* from_offset, int to, std::size_t n);
// The permission bits of an open file (fchmod).
std::expected<void, std::string> set_mode(int fd, mode_t mode);
// Gives an open file the owner and group of `like` where they differ from this process's, as far as
// the system lets it; best effort.
void take_owner_of(int fd, const struct stat& like);
// Opens a folder by its path for listing and for the *at calls (O_DIRECTORY); "" is the current one.
std::expected<UniqueFd, std::string> open_folder(const stdfs::path& p);
// The names in an open folder, "." and ".." left out, in the order the file system lists them.
std::expected<std::vector<std::string>, std::string> list_folder(int dir);
// Another name for the file `from` (link); the error is the errno.
std::expected<void, int> hard_link(const stdfs::path& from, const stdfs::path& to);
// rename that replaces an existing `to`, and unlink, by path.
std::expected<void, std::string> rename_path(const stdfs::path& from, const stdfs::path& to);
std::expected<void, std::string> remove_path(const stdfs::path& p);
// This process's id, as it names the files it makes.
long process_id();
// Closes the descriptor and says whether the close failed (a late write error of some file systems).
std::expected<void, std::string> close_file(UniqueFd fd);

// In-process lock for read-modify-write of one file. Paths are compared in absolute, lexically
// normal form, so "a/../b" and "b" share one lock.
std::unique_lock<std::mutex> lock_path(const stdfs::path& p);

// A path text holding U+0000 names no file: the system calls would silently cut it at the NUL and act
// on another, shorter path. canonicalize, exists and is_directory refuse such a path.
bool holds_nul(std::string_view path);

// realpath semantics: absolute, every link resolved, the object must exist. A path holding NUL fails
// with the EINVAL text.
std::expected<stdfs::path, std::string> canonicalize(const stdfs::path& p);
// True when `root`'s components are a leading run of `p`'s components (both canonical).
bool is_under(const stdfs::path& p, const stdfs::path& root);

// rename that never replaces an existing target (renameat2 RENAME_NOREPLACE).
// A rename onto the same path is a no-op success.
std::expected<void, std::string> rename_noreplace(const stdfs::path& from, const stdfs::path& to);

// True when stat (links followed) succeeds; false for a path holding NUL.
bool exists(const stdfs::path& p);
bool is_directory(const stdfs::path& p);

// Moves an unparseable user-data file aside as "<name>.corrupt-<epoch ms>"; answers the new path.
std::expected<stdfs::path, std::string> move_aside_corrupt(const stdfs::path& p);
// The same for the entry `name` of the open folder `dir` (never through a link); answers the new name.
std::expected<std::string, std::string> move_aside_corrupt_at(int dir, const std::string& name);

// Files of a write in progress, told apart from those of a writer that is gone: the writer creates its
// file with create_held_file and holds it locked (flock) for as long as the descriptor stays open; a
// process that dies releases its locks. A cleaner takes a file with take_unheld_file, which succeeds
// only for a regular file that no live writer holds, and removes it with remove_taken_file.
//
// Creates `name` in the folder `dir` (`O_CREAT | O_EXCL`, never through a link) for writing and locks
// it. The error is the errno of the create (EEXIST when the name is taken). Where the file system has
// no locks the file stays unlocked, and take_unheld_file cannot take it either.
std::expected<UniqueFd, int> create_held_file(int dir, const std::string& name, mode_t mode);
// `name` in `dir` opened for reading and locked, when it is a regular file no live writer holds.
std::optional<UniqueFd> take_unheld_file(int dir, const std::string& name);
// Removes `name` from `dir` while it still names the file `taken` holds (take_unheld_file's).
bool remove_taken_file(int dir, const std::string& name, const UniqueFd& taken);

}  // namespace audiary::fs
