/*
 * Wraps POSIX file calls so that each failure becomes either the system's text from os_error_text
 * or its raw error number, and retries calls cut short by a signal. Paths below a library root are
 * opened one component at a time from the root's descriptor: plain_components, open_folders and
 * open_file_at refuse absolute paths, '..' and links, so nothing leads out of the root.
 * AtomicWriter writes into a flock-held temporary sibling and renames it over the target on
 * commit. After each commit, remove_dead_temps deletes only the temporaries whose lock can be
 * taken, which means their writer died. LineReader reads bounded lines from a descriptor, and
 * lock_path gives in-process mutexes keyed by normalised absolute path.
 */
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "common/clock.hpp"
#include "common/text.hpp"

namespace audiary::fs {

// A short count is not an error, and 0 means end of file.
std::expected<std::size_t, std::string> read_some(int fd, char* buf, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

// Moves only the descriptor's offset; the file's content and size are left alone.
std::expected<void, std::string> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
  return {};
}

// write may take fewer bytes than asked, so the pointer advances by what was written until nothing
// is left.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// fdatasync flushes the data and the metadata needed to read it back, such as the size, but not
// every timestamp.
std::expected<void, std::string> sync_data(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// A size beyond the current end extends the file with zero bytes.
std::expected<void, std::string> truncate_to(int fd, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> sync_folder(int fd) {
  // Some file systems cannot sync a folder at all; the rename is then as durable as they allow.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// Returns the raw error number so callers can test for values such as ENOENT or EEXIST; O_CLOEXEC
// is always added.
std::expected<UniqueFd, int> open_at(int dir, const char* name, int flags) {
  const int fd = ::openat(dir, name, flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<void, std::string> rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> remove_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// Follows links; lstat_path and lstat_at report the link itself and keep the raw error number.
std::expected<struct stat, std::string> stat_path(const stdfs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  return st;
}

std::expected<struct stat, std::string> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  return st;
}

std::expected<struct stat, int> lstat_path(const stdfs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<struct stat, int> lstat_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

// pread leaves the descriptor's own offset unchanged, so these reads can be mixed with sequential
// reads of the same descriptor.
std::expected<std::size_t, std::string> read_some_at(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  for (;;) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

// Loops over short reads. A read of 0 before `n` is reached means the file ended early. Example:
// 10 bytes asked at offset 95 of a 100-byte file read 5, then 0, and fail.
std::expected<void, std::string> read_exact_at(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    auto r = read_some_at(fd, buf, n, offset);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    buf += *r;
    offset += *r;
    n -= *r;
  }
  return {};
}

// pwrite may write less than asked, so the view and the offset both advance by what was written.
std::expected<void, std::string> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t w = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

// The source offset is passed explicitly and advanced by the kernel's count, so the source
// descriptor's own offset stays put. The destination is written at its own file offset. A result
// of 0 means the source has ended.
std::expected<std::size_t, int> copy_some(int from, std::uint64_t* from_offset, int to, std::size_t n) {
  for (;;) {
    auto in = static_cast<off_t>(*from_offset);
    const ssize_t c = ::copy_file_range(from, &in, to, nullptr, n, 0);
    if (c >= 0) {
      *from_offset = static_cast<std::uint64_t>(in);
      return static_cast<std::size_t>(c);
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, std::string> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// Only when the model's owner or group differ from this process's effective ids; a failing fchown
// leaves the file as it is and is not reported.
void take_owner_of(int fd, const struct stat& like) {
  if (like.st_uid != ::geteuid() || like.st_gid != ::getegid()) (void)::fchown(fd, like.st_uid, like.st_gid);
}

// A NUL would cut the path short at c_str, so it is refused with EINVAL's text. An empty path
// means the current folder.
std::expected<UniqueFd, std::string> open_folder(const stdfs::path& p) {
  if (holds_nul(p.native())) return std::unexpected(os_error_text(EINVAL));
  const int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return UniqueFd(fd);
}

std::expected<std::vector<std::string>, std::string> list_folder(int dir) {
  // A listing of its own: the stream would otherwise share (and move) the caller's offset.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir answers null both at the end and on an error, and only errno tells them apart, so
    // errno is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n(e->d_name);
    // Names come in readdir's order, without '.' and '..'.
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(os_error_text(err));
  return names;
}

// Keeps the raw number so a caller can tell EEXIST from other failures.
std::expected<void, int> hard_link(const stdfs::path& from, const stdfs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, std::string> rename_path(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> remove_path(const stdfs::path& p) {
  if (::unlink(p.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

long process_id() { return static_cast<long>(::getpid()); }

// The descriptor is released first so the UniqueFd does not close it again. close's own error is
// reported because it can carry a deferred write failure.
std::expected<void, std::string> close_file(UniqueFd fd) {
  if (::close(fd.release()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

namespace {

constexpr const char* kNotRegular = "not a regular file";

std::string errno_text() { return os_error_text(errno); }

// Example: tv_sec -2 and tv_nsec 500,000,000 give -2,000 + 500 = -1,500 ms, which is 1.5 s before
// the epoch.
std::int64_t mtime_ms_of(const struct stat& st) {
  // tv_nsec is always in [0, 1e9), so this floors also for times before the epoch.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Absolute and lexically normal, without a trailing separator: the identity of a path for the
// in-process locks and the same-path test of rename_noreplace.
stdfs::path normal_absolute(const stdfs::path& p) {
  // If the path cannot be made absolute, it is used as given and only normalised.
  std::error_code ec;
  stdfs::path a = stdfs::absolute(p, ec);
  if (ec) a = p;
  a = a.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename. Taking the parent makes
  // "/a/b/" and "/a/b" one key, while "/" has no relative part and stays as it is.
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

// Follows a chain of symbolic links to the path a plain open() would write; a missing final
// object is fine (it will be created).
std::expected<stdfs::path, std::string> follow_links(const stdfs::path& p) {
  stdfs::path cur = p;
  // Follows at most 40 links and then fails with ELOOP, so a cycle of links ends.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return std::unexpected(errno_text());
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    // One byte more than the link's stated size, so a buffer that comes back full shows the target
    // was cut. A stated size of 0 starts at 256. readlink adds no terminating NUL, so the count
    // sets the length.
    std::string buf(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(errno_text());
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
    const stdfs::path target(buf);
    // A relative target is taken against the link's own folder, not against the working directory.
    cur = target.is_absolute() ? target : cur.parent_path() / target;
  }
  return std::unexpected(os_error_text(ELOOP));
}

constexpr std::string_view kTempMark = ".tmp-";

// Keeps the temporary name within NAME_MAX even for a target whose own name is near it.
std::string temp_prefix_for(const std::string& name) {
  // Example: a 255-byte name becomes "." plus its first 200 bytes plus ".tmp-", 206 bytes, leaving
  // room for the pid, the dash and the counter.
  return "." + (name.size() > 200 ? name.substr(0, 200) : name) + std::string(kTempMark);
}

std::string temp_name_for(const std::string& name) {
  // The atomic counter gives each thread of this process a different name, and the pid separates
  // processes.
  static std::atomic<std::uint64_t> counter{0};
  return temp_prefix_for(name) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// An empty run is not digits, so "name.tmp--3" is rejected.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Removes the temporary files of `name` in `dir` whose writer is gone. A live writer holds a lock on
// its file for as long as it lives (flock locks belong to the open file, so this process's own
// writers count as live too); a killed one released it when it died.
void remove_dead_temps(int dir, const std::string& name) {
  // Opens a descriptor of its own for the listing, as list_folder does.
  const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return;
  }
  const std::string prefix = temp_prefix_for(name);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    // Only names with this target's prefix and the shape temp_name_for produces, ending in two
    // runs of digits.
    if (!n.starts_with(prefix) || !is_atomic_temp_name(n)) continue;
    const std::string entry(n);
    // take_unheld_file succeeds only when no one holds the file's lock, and the removal happens
    // while this call holds it.
    if (auto taken = take_unheld_file(dir, entry)) remove_taken_file(dir, entry, *taken);
  }
  ::closedir(d);
}

std::string refused() { return std::string(kNotUnderRoot); }

// Below the root, failures keep the system's error number with their text, so that a reader can tell
// a missing file from one it may not use; the writers pass on the text alone.
ReadFailure failure(int err) { return {os_error_text(err), err}; }
// Error number 0 is no system error, so a refusal or a non-regular file never reads as ENOENT to a
// caller that tests for a missing file.
ReadFailure refusal() { return {refused(), 0}; }
ReadFailure not_regular() { return {std::string(kNotRegular), 0}; }

// Drops the error number for callers that pass on the text alone.
template <class T>
std::expected<T, std::string> text_only(std::expected<T, ReadFailure>&& r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

// The failure of an openat of `name` in `dir`: a link there is refused whatever the system said.
ReadFailure open_failure(int dir, const char* name, int err) {
  struct stat st;
  // O_NOFOLLOW makes opening a link fail with a system error; checking the name itself turns that
  // into the not-under-root refusal.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return refusal();
  return failure(err);
}

// The components of a relative path under the root: plain names only.
std::expected<std::vector<std::string>, ReadFailure> plain_components(const stdfs::path& rel) {
  // Empty and "." parts are skipped, so "a/./b/" gives [a, b], while "a/../b" is refused outright
  // rather than resolved.
  if (rel.is_absolute() || holds_nul(rel.native())) return std::unexpected(refusal());
  std::vector<std::string> out;
  for (const auto& c : rel) {
    const std::string& n = c.native();
    if (n.empty() || n == ".") continue;
    if (n == "..") return std::unexpected(refusal());
    out.push_back(n);
  }
  return out;
}

// The root itself is opened with a plain open. Each of the first `count` names is then opened
// relative to the folder before it with O_NOFOLLOW, so no path is looked up again from the top.
// With create_missing, a missing folder is made with 0777 less the umask; EEXIST is accepted
// because another creator may win the race.
std::expected<UniqueFd, ReadFailure> open_folders(const stdfs::path& root,
                                                  const std::vector<std::string>& names, std::size_t count,
                                                  bool create_missing) {
  if (holds_nul(root.native())) return std::unexpected(failure(EINVAL));
  int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(errno));
  // Assigning the next folder closes the one before it, so one descriptor is open at a time.
  UniqueFd cur(fd);
  for (std::size_t i = 0; i < count; ++i) {
    const char* n = names[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(cur.get(), n, kFlags);
    if (next < 0 && errno == ENOENT && create_missing) {
      if (::mkdirat(cur.get(), n, 0777) != 0 && errno != EEXIST) return std::unexpected(failure(errno));
      next = ::openat(cur.get(), n, kFlags);
    }
    if (next < 0) return std::unexpected(open_failure(cur.get(), n, errno));
    cur = UniqueFd(next);
  }
  return cur;
}

// open_file_under with the error number kept; `st` receives the file's status.
std::expected<UniqueFd, ReadFailure> open_file_at(const stdfs::path& root, const stdfs::path& rel_file,
                                                  int flags, mode_t mode, struct stat& st) {
  // An empty list, such as for "" or ".", names the root itself, which cannot be opened as a file.
  auto names = plain_components(rel_file);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return std::unexpected(failure(EISDIR));
  // All names but the last are folders.
  auto dir = open_folders(root, *names, names->size() - 1, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const char* n = names->back().c_str();
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    fd = ::openat(dir->get(), n, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A FIFO without a reader or a socket fails to open at all; say what it is.
    if (err == ENXIO && ::fstatat(dir->get(), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
      return std::unexpected(not_regular());
    return std::unexpected(open_failure(dir->get(), n, err));
  }
  UniqueFd file(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(failure(errno));
  // A folder opened read-only opens without error, so it is caught here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(failure(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  // Non-blocking mode was only for the open; it is cleared unless the caller asked for it.
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(failure(errno));
  }
  return file;
}

// The rest of an open file, read to its end.
std::expected<std::string, std::string> read_rest(const OpenFile& f) {
  std::string out;
  // One byte beyond the known size, so a file that did not grow is done after one read plus EOF.
  out.resize(static_cast<std::size_t>(f.size) + 1);
  std::size_t len = 0;
  for (;;) {
    // When the buffer fills, the file grew after its size was taken. Example: a stated size of 10
    // gives 11 bytes; 11 bytes read fill it, and it grows to 2 × 11 + 4,096 = 4,118.
    if (len == out.size()) out.resize(out.size() * 2 + 4096);
    auto n = read_some(f.fd.get(), out.data() + len, out.size() - len);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
  return out;
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

// Takes the last ".tmp-", so a target whose own name holds that mark still parses. Example:
// ".song.json.tmp-1234-7" has the mark at 10, and "1234" and "7" are both digits. A mark at 0
// means no target name, and "12-3-4" fails because "3-4" is not all digits.
bool is_atomic_temp_name(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const auto mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark < 1) return false;
  const std::string_view tail = name.substr(mark + kTempMark.size());
  const auto dash = tail.find('-');
  return dash != std::string_view::npos && all_digits(tail.substr(0, dash)) && all_digits(tail.substr(dash + 1));
}

// With create_missing, every folder along the path is made as needed.
std::expected<UniqueFd, std::string> open_folder_under(const stdfs::path& root, const stdfs::path& rel_folder,
                                                       bool create_missing) {
  auto names = plain_components(rel_folder);
  if (!names) return std::unexpected(std::move(names.error().text));
  return text_only(open_folders(root, *names, names->size(), create_missing));
}

// `mode` matters only when `flags` include O_CREAT.
std::expected<UniqueFd, std::string> open_file_under(const stdfs::path& root, const stdfs::path& rel_file, int flags,
                                                     mode_t mode) {
  struct stat st;
  return text_only(open_file_at(root, rel_file, flags, mode, st));
}

// Size and mtime come from the same fstat that proved the file regular, so they describe the very
// file opened.
std::expected<OpenFile, ReadFailure> open_regular_under(const stdfs::path& root,
                                                        const stdfs::path& rel_file) {
  struct stat st;
  auto fd = open_file_at(root, rel_file, O_RDONLY, 0, st);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OpenFile f;
  f.fd = std::move(*fd);
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_ms = mtime_ms_of(st);
  return f;
}

std::expected<std::string, ReadFailure> read_file_under(const stdfs::path& root,
                                                        const stdfs::path& rel_file) {
  auto f = open_regular_under(root, rel_file);
  if (!f) return std::unexpected(std::move(f.error()));
  auto bytes = read_rest(*f);
  // Read failures carry 0; only a failed open keeps a system error number.
  if (!bytes) return std::unexpected(ReadFailure{std::move(bytes.error()), 0});
  return std::move(*bytes);
}

std::expected<std::string, ReadFailure> read_text_file_under(const stdfs::path& root,
                                                             const stdfs::path& rel_file) {
  auto bytes = read_file_under(root, rel_file);
  if (!bytes) return bytes;
  // The whole file is read before the check, so a bad byte anywhere fails it.
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(ReadFailure{std::string(kNotUtf8), 0});
  return bytes;
}

// The last name is examined without following it, so a link there is reported as a link. The
// folders above must still be real folders, and an empty path is refused.
std::expected<struct ::stat, ReadFailure> status_under(const stdfs::path& root, const stdfs::path& rel) {
  auto names = plain_components(rel);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return std::unexpected(refusal());
  auto dir = open_folders(root, *names, names->size() - 1, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  struct stat st;
  if (::fstatat(dir->get(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(failure(errno));
  return st;
}

// The same check, with the reason for a failure dropped.
std::optional<struct ::stat> lstat_under(const stdfs::path& root, const stdfs::path& rel) {
  auto st = status_under(root, rel);
  if (!st) return std::nullopt;
  return *st;
}

// flock waits until every other holder lets go. The lock belongs to the open file, so it lasts as
// long as the returned descriptor and any duplicates of it. Read-only access is enough to lock.
std::expected<UniqueFd, std::string> lock_file_under(const stdfs::path& root, const stdfs::path& rel_file,
                                                     bool create) {
  auto fd = open_file_under(root, rel_file, O_RDONLY | (create ? O_CREAT : 0), 0644);
  if (!fd) return fd;
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text());
  }
  return fd;
}

std::expected<UniqueFd, std::string> lock_file_under_setting_aside(const stdfs::path& root,
                                                                   const stdfs::path& rel_file,
                                                                   std::optional<stdfs::path>& aside) {
  // Cleared first so that `aside` is set only when this call moved something.
  aside.reset();
  auto names = plain_components(rel_file);
  if (!names) return std::unexpected(std::move(names.error().text));
  if (names->empty()) return std::unexpected(os_error_text(EISDIR));
  auto dir = open_folders(root, *names, names->size() - 1, false);
  if (!dir) return std::unexpected(std::move(dir.error().text));
  // Only a process that holds the folder moves the name aside and makes a fresh file, and it looks
  // again once it holds it: a file another process made meanwhile is never moved away from under
  // the process that locked it.
  while (::flock(dir->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text());
  }
  const std::string& name = names->back();
  struct stat st;
  // Anything at the name that is not a regular file, such as a link, folder or FIFO, is moved
  // aside. A missing name is left for the open below to create.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    auto moved = move_aside_corrupt_at(dir->get(), name);
    if (!moved) return std::unexpected(std::move(moved.error()));
    // Relative to the root, like `rel_file`.
    aside = rel_file.parent_path() / *moved;
  }
  int raw;
  do {
    // Opens the existing file or creates it. O_NOFOLLOW refuses a link that appeared after the
    // check.
    raw = ::openat(dir->get(), name.c_str(),
                   O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno_text());
  UniqueFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  *dir = UniqueFd();  // the folder is given back before the wait for the file's lock
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text());
  }
  return fd;
}

// Does not own the descriptor.
LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_(max_line) {}

// buf_ holds the bytes read, start_ marks the first unconsumed one, and scanned_ counts bytes
// after start_ already searched for a newline, so no byte is searched twice across reads. A
// returned line excludes its newline and points into buf_, so it stays valid only until the next
// call. After failed or too_long, every later call answers the same.
LineReader::Next LineReader::next(std::string_view& line) {
  constexpr std::size_t kChunk = 64 * 1024;
  if (!error_.empty()) return Next::failed;
  if (too_long_) return Next::too_long;
  for (;;) {
    const std::size_t have = buf_.size() - start_;
    const char* at = buf_.data() + start_;
    if (scanned_ < have) {
      if (const void* nl = std::memchr(at + scanned_, '\n', have - scanned_)) {
        const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - at);
        // A line longer than max_ ends the reading even when its newline is in the buffer; a line
        // of exactly max_ bytes passes.
        if (len > max_) break;
        line = std::string_view(at, len);
        start_ += len + 1;
        scanned_ = 0;
        return Next::line;
      }
      scanned_ = have;
    }
    // More than max_ bytes without a newline can only make a line that is too long. Example: with
    // max_ 10, 11 bytes and no newline stop the reading without another read.
    if (have > max_) break;
    // After the last read, the rest without a newline is the final, cut line; nothing left means
    // the end.
    if (eof_) {
      if (have == 0) return Next::end;
      line = std::string_view(at, have);
      start_ = buf_.size();
      scanned_ = 0;
      return Next::cut;
    }
    // The bytes not yet read move to the front, so the buffer never holds more than one line and one read.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    // Grows by one chunk and reads into the new tail; the size is then trimmed to what arrived.
    buf_.resize(old + kChunk);
    auto n = read_some(fd_, buf_.data() + old, kChunk);
    if (!n) {
      error_ = std::move(n.error());
      buf_.clear();
      start_ = scanned_ = 0;
      return Next::failed;
    }
    buf_.resize(old + *n);
    // The loop goes back round to search the new bytes or, after end of file, to hand out the
    // rest.
    if (*n == 0) eof_ = true;
  }
  // Too long: nothing after it is read, and the memory goes.
  buf_.clear();
  buf_.shrink_to_fit();
  start_ = scanned_ = 0;
  too_long_ = true;
  return Next::too_long;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: answers a pointer to the message (maybe a static one, maybe buf); thread-safe.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

// System and generic categories hold errno values, so they get the same text as the int form;
// other categories use their own message.
std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A self-move is left alone; otherwise the descriptor held so far is closed before taking the
// other's.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // Not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
}

// Unlike open_regular_under, this follows links anywhere in the path.
std::expected<OpenFile, std::string> open_regular(const stdfs::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all (ENXIO); say what it is rather than the odd system text.
    struct stat st;
    if (err == ENXIO && ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return std::unexpected(std::string(kNotRegular));
    return std::unexpected(os_error_text(err));
  }
  OpenFile f;
  f.fd = UniqueFd(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text());
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  // Non-blocking mode served only the open; reads of the file block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text());
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_ms = mtime_ms_of(st);
  return f;
}

std::expected<std::string, std::string> read_file(const stdfs::path& p) {
  auto f = open_regular(p);
  if (!f) return std::unexpected(std::move(f.error()));
  return read_rest(*f);
}

std::expected<std::string, std::string> read_text_file(const stdfs::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return bytes;
}

// ---- atomic writes ----

std::expected<AtomicWriter, std::string> AtomicWriter::create(const stdfs::path& target) {
  // Resolves the link chain first, so the rename replaces the file the link names and the link
  // itself stays. The temporary sits in that file's folder, which keeps the rename within one file
  // system.
  auto resolved = follow_links(target);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!resolved->has_filename()) return std::unexpected(os_error_text(EISDIR));
  // A bare name lives in the current folder.
  const stdfs::path dir = resolved->parent_path().empty() ? stdfs::path(".") : resolved->parent_path();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  return create_in(UniqueFd(fd), resolved->filename().native(), false);
}

// Nothing below the root is followed; an existing link at the target's name is refused in
// create_in.
std::expected<AtomicWriter, std::string> AtomicWriter::create_under(const stdfs::path& root,
                                                                    const stdfs::path& rel_file) {
  auto names = plain_components(rel_file);
  if (!names) return std::unexpected(std::move(names.error().text));
  if (names->empty()) return std::unexpected(os_error_text(EISDIR));
  auto dir = open_folders(root, *names, names->size() - 1, false);
  if (!dir) return std::unexpected(std::move(dir.error().text));
  return create_in(std::move(*dir), std::move(names->back()), true);
}

// An existing regular target gives its permission bits to the temporary, so the replacement keeps
// them. A missing target leaves the created mode of 0644 less the umask.
std::expected<AtomicWriter, std::string> AtomicWriter::create_in(UniqueFd dir, std::string name, bool refuse_link) {
  AtomicWriter w;
  w.dir_ = std::move(dir);
  w.name_ = std::move(name);
  struct stat st;
  if (::fstatat(w.dir_.get(), w.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) && refuse_link) return std::unexpected(refused());
    // A link here (create() resolved every link it met) now leads nowhere or changed meanwhile.
    if (S_ISLNK(st.st_mode) && ::fstatat(w.dir_.get(), w.name_.c_str(), &st, 0) != 0)
      return std::unexpected(errno_text());
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    // Replacing a device or FIFO by a regular file would be worse than failing.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    w.keep_mode_ = true;
    // Only the rwx bits are kept; setuid, setgid and sticky bits are dropped.
    w.mode_ = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(errno_text());
  }

  // Up to 100 retries on a taken name, each with a fresh counter value.
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_name_for(w.name_);
    // Held, so that the sweep of another writer (remove_dead_temps) never takes it for a dead one's.
    auto file = create_held_file(w.dir_.get(), temp, 0644);
    if (!file) {
      // A leftover of an earlier process with the same pid may hold the name: take the next one.
      if (file.error() == EEXIST && attempt < 100) continue;
      return std::unexpected(os_error_text(file.error()));
    }
    w.fd_ = std::move(*file);
    w.temp_ = std::move(temp);
    break;
  }
  // fchmod is applied after the create because the mode given at creation is reduced by the umask.
  // On failure the temporary is removed.
  if (w.keep_mode_ && ::fchmod(w.fd_.get(), w.mode_) != 0) {
    const std::string err = errno_text();
    w.abandon();
    return std::unexpected(err);
  }
  return w;
}

// The source is marked committed with no temporary, so its destructor removes nothing that now
// belongs to this writer.
AtomicWriter::AtomicWriter(AtomicWriter&& o) noexcept
    : dir_(std::move(o.dir_)),
      name_(std::move(o.name_)),
      temp_(std::move(o.temp_)),
      fd_(std::move(o.fd_)),
      committed_(o.committed_),
      mode_(o.mode_),
      keep_mode_(o.keep_mode_),
      failed_(std::move(o.failed_)) {
  o.temp_.clear();
  o.committed_ = true;
}

// A writer dropped before a successful commit removes its temporary, leaving the target as it was.
AtomicWriter::~AtomicWriter() {
  if (!committed_) abandon();
}

void AtomicWriter::abandon() {
  // Unlinked before the descriptor (and its lock) goes, so no sweep ever sees it unlocked.
  if (!temp_.empty() && dir_) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  // With the name cleared, later abandon calls do nothing.
  temp_.clear();
  fd_ = UniqueFd();
}

// After one failure, every later write and commit answer that first error, and the temporary is
// already gone. After a commit, or without a descriptor, the answer is EBADF's text.
std::expected<void, std::string> AtomicWriter::write(std::string_view bytes) {
  if (!failed_.empty()) return std::unexpected(failed_);
  if (committed_ || !fd_) return std::unexpected(os_error_text(EBADF));
  auto r = write_all(fd_.get(), bytes);
  if (!r) {
    failed_ = r.error();
    abandon();
  }
  return r;
}

// Order: flush the data, keep the lock on a duplicate, close and check the close, rename, drop the
// lock, sync the folder, then sweep. Any failure before the rename removes the temporary and
// leaves the target untouched.
std::expected<void, std::string> AtomicWriter::commit() {
  if (!failed_.empty()) return std::unexpected(failed_);
  if (committed_ || !fd_) return std::unexpected(os_error_text(EBADF));
  auto fail = [this](std::string err) -> std::expected<void, std::string> {
    failed_ = err;
    abandon();
    return std::unexpected(std::move(err));
  };
  if (::fsync(fd_.get()) != 0) return fail(errno_text());
  // close() can report a deferred write error (network file systems); the data is not safe then.
  // A second descriptor keeps the lock until the rename is done.
  const int lock_fd = ::dup(fd_.get());
  if (lock_fd < 0) return fail(errno_text());
  UniqueFd lock(lock_fd);
  if (::close(fd_.release()) != 0) return fail(errno_text());
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) return fail(errno_text());
  // Marked committed before the folder sync: the new content is already in place, so a failed sync
  // is returned but nothing is removed.
  committed_ = true;
  temp_.clear();
  // After the rename the temporary name is gone, so the lock has nothing left to protect.
  lock = UniqueFd();
  auto synced = sync_folder(dir_.get());
  // Runs after this writer's lock is released; its own temporary no longer exists under that name.
  remove_dead_temps(dir_.get(), name_);
  return synced;
}

std::expected<void, std::string> write_file_atomic(const stdfs::path& p, std::string_view data) {
  auto w = AtomicWriter::create(p);
  if (!w) return std::unexpected(std::move(w.error()));
  if (auto r = w->write(data); !r) return r;
  return w->commit();
}

std::expected<void, std::string> write_file_atomic_under(const stdfs::path& root, const stdfs::path& rel_file,
                                                         std::string_view data) {
  auto w = AtomicWriter::create_under(root, rel_file);
  if (!w) return std::unexpected(std::move(w.error()));
  if (auto r = w->write(data); !r) return r;
  return w->commit();
}

// ---- locks, canonical paths, renames ----

std::unique_lock<std::mutex> lock_path(const stdfs::path& p) {
  // Never freed: threads may still hold or take these locks while the process exits.
  static auto* guard = new std::mutex;
  // Mutexes are kept per path and never removed, so a returned lock never refers to freed memory.
  // The key is lexical: "a/../b" and "./b" share one, but two different link paths to one file get
  // separate mutexes.
  static auto* locks = new std::map<std::string, std::mutex*>;
  const std::string key = normal_absolute(p).native();
  std::mutex* m;
  {
    std::lock_guard g(*guard);
    auto& slot = (*locks)[key];
    if (slot == nullptr) slot = new std::mutex;
    m = slot;
  }
  // `guard` is released before this wait, so waiting for one path never delays callers of other
  // paths.
  return std::unique_lock<std::mutex>(*m);
}

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Every component must exist, and links and ".." are resolved.
std::expected<stdfs::path, std::string> canonicalize(const stdfs::path& p) {
  if (holds_nul(p.native())) return std::unexpected(os_error_text(EINVAL));
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return c;
}

// Compares whole components, not text. "/music/a" is under "/music" and "/music2" is not. Empty
// components from separators are skipped, and ".." is not resolved.
bool is_under(const stdfs::path& p, const stdfs::path& root) {
  auto pi = p.begin();
  const auto pe = p.end();
  for (const auto& rc : root) {
    if (rc.empty()) continue;  // trailing separator
    while (pi != pe && pi->empty()) ++pi;
    if (pi == pe || *pi != rc) return false;
    ++pi;
  }
  return true;
}

std::expected<void, std::string> rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
  // The same path is treated as done without calling the system.
  if (normal_absolute(from) == normal_absolute(to)) return {};
  // RENAME_NOREPLACE fails with EEXIST when `to` exists, and the test and the rename are one step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno_text());
  return {};
}

// Follows links, so a link that leads nowhere reads as absent.
bool exists(const stdfs::path& p) {
  struct stat st;
  return !holds_nul(p.native()) && ::stat(p.c_str(), &st) == 0;
}

bool is_directory(const stdfs::path& p) {
  struct stat st;
  return !holds_nul(p.native()) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Example: "library.json" at time T moves to "library.json.corrupt-T", or to the first free name
// among "-1" to "-999" after it. RENAME_NOREPLACE means an earlier aside is never overwritten;
// after 1,000 taken names the answer is EEXIST.
std::expected<std::string, std::string> move_aside_corrupt_at(int dir, const std::string& name) {
  const std::string base = name + ".corrupt-" + std::to_string(clock::now_epoch_ms());
  for (int n = 0; n < 1000; ++n) {
    const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::unexpected(errno_text());
  }
  return std::unexpected(os_error_text(EEXIST));
}

// The same by path; `p` must exist, or the rename's error is returned.
std::expected<stdfs::path, std::string> move_aside_corrupt(const stdfs::path& p) {
  const std::string base = p.filename().native() + ".corrupt-" + std::to_string(clock::now_epoch_ms());
  for (int n = 0; n < 1000; ++n) {
    stdfs::path aside = p;
    aside.replace_filename(n == 0 ? base : base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::unexpected(errno_text());
  }
  return std::unexpected(os_error_text(EEXIST));
}

// O_EXCL never reuses an existing name, and the raw errno lets a caller retry on EEXIST.
std::expected<UniqueFd, int> create_held_file(int dir, const std::string& name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) return std::unexpected(errno);
    UniqueFd file(fd);
    // The wait for the lock is retried only when a signal interrupts it.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A sweep may have removed the name between the create and the lock: the name is free again.
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0) return std::unexpected(errno);
    // Same inode and device: the name still refers to the file this call created and locked.
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == mine.st_ino &&
        named.st_dev == mine.st_dev)
      return file;
    // Gives up with ENOENT after 101 creates whose names were each swept away.
    if (attempt >= 100) return std::unexpected(ENOENT);
  }
}

// LOCK_NB makes a live holder's file answer nullopt at once. O_NONBLOCK keeps the open of a FIFO
// with such a name from waiting, and anything not regular is left alone.
std::optional<UniqueFd> take_unheld_file(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // a live writer's
  return file;
}

bool remove_taken_file(int dir, const std::string& name, const UniqueFd& taken) {
  // Removed while still locked and only while the name is still that file: a writer that took the
  // name since holds a file of its own.
  struct stat mine, named;
  if (::fstat(taken.get(), &mine) != 0) return false;
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != mine.st_ino ||
      named.st_dev != mine.st_dev)
    return false;
  // True only when the unlink itself succeeded.
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

}  // namespace audiary::fs
