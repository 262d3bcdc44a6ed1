#pragma once
// File-system building blocks. Every failure text is "system message (os error N)".
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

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

// Streaming variant: bytes go to the temporary file as they are written; commit() makes them the
// target's content. A writer dropped without commit, or whose write failed, leaves the target as it was.
class AtomicWriter {
 public:
  static std::expected<AtomicWriter, std::string> create(const stdfs::path& target);
  AtomicWriter(AtomicWriter&&) noexcept;
  ~AtomicWriter();  // removes the temporary file unless committed
  std::expected<void, std::string> write(std::string_view bytes);
  std::expected<void, std::string> commit();

 private:
  AtomicWriter() = default;
  stdfs::path target_, temp_;
  UniqueFd fd_;
  bool committed_ = false;
  mode_t mode_ = 0;
  bool keep_mode_ = false;
  std::string failed_;  // first failure; the temporary file is already gone
  void abandon();
};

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

}  // namespace audiary::fs

// ---- Writes under the library root that never follow a link ----
namespace audiary::fs {

inline constexpr const char* kNotUnderRoot = "path not under library root";

// Reaches `rel` under the canonical `root` one component at a time with O_NOFOLLOW; a symbolic link in any
// component, or a component of the wrong kind, is refused with "path not under library root".
std::expected<UniqueFd, std::string> open_folder_under(const stdfs::path& root, const stdfs::path& rel_folder, bool create_missing);
std::expected<UniqueFd, std::string> open_file_under(const stdfs::path& root, const stdfs::path& rel_file, int flags, mode_t mode);
std::expected<void, std::string> write_file_atomic_under(const stdfs::path& root, const stdfs::path& rel_file, std::string_view data);

}  // namespace audiary::fs
