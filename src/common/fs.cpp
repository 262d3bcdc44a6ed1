#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/clock.hpp"
#include "common/text.hpp"

namespace audiary::fs {

namespace {

constexpr const char* kNotRegular = "not a regular file";

std::string errno_text() { return os_error_text(errno); }

std::int64_t mtime_ms_of(const struct stat& st) {
  // tv_nsec is always in [0, 1e9), so this floors also for times before the epoch.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Absolute and lexically normal, without a trailing separator: the identity of a path for the
// in-process locks and the same-path test of rename_noreplace.
stdfs::path normal_absolute(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path a = stdfs::absolute(p, ec);
  if (ec) a = p;
  a = a.lexically_normal();
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

// Follows a chain of symbolic links to the path a plain open() would write; a missing final
// object is fine (it will be created).
std::expected<stdfs::path, std::string> follow_links(const stdfs::path& p) {
  stdfs::path cur = p;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return std::unexpected(errno_text());
    }
    if (!S_ISLNK(st.st_mode)) return cur;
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
    cur = target.is_absolute() ? target : cur.parent_path() / target;
  }
  return std::unexpected(os_error_text(ELOOP));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> fsync_folder(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  UniqueFd guard(fd);
  // Some file systems cannot sync a folder at all; the rename is then as durable as they allow.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return std::unexpected(errno_text());
  return {};
}

std::string temp_name_for(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  // Keep the temporary name within NAME_MAX even for a target whose own name is near it.
  const std::string base = name.size() > 200 ? name.substr(0, 200) : name;
  return "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: answers a pointer to the message (maybe a static one, maybe buf); thread-safe.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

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
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text());
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_ms = mtime_ms_of(st);
  return f;
}

std::expected<std::string, std::string> read_file(const stdfs::path& p) {
  auto f = open_regular(p);
  if (!f) return std::unexpected(std::move(f.error()));
  std::string out;
  // One byte beyond the known size, so a file that did not grow is done after one read plus EOF.
  out.resize(static_cast<std::size_t>(f->size) + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2 + 4096);
    const ssize_t n = ::read(f->fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return out;
}

std::expected<std::string, std::string> read_text_file(const stdfs::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// ---- atomic writes ----

std::expected<AtomicWriter, std::string> AtomicWriter::create(const stdfs::path& target) {
  auto resolved = follow_links(target);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  AtomicWriter w;
  w.target_ = std::move(*resolved);
  if (!w.target_.has_filename()) return std::unexpected(os_error_text(EISDIR));

  struct stat st;
  if (::stat(w.target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    // Replacing a device or FIFO by a regular file would be worse than failing.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    w.keep_mode_ = true;
    w.mode_ = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(errno_text());
  }

  const stdfs::path dir = w.target_.parent_path().empty() ? stdfs::path(".") : w.target_.parent_path();
  const std::string name = w.target_.filename().native();
  for (int attempt = 0;; ++attempt) {
    stdfs::path temp = dir / temp_name_for(name);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) {
      w.fd_ = UniqueFd(fd);
      w.temp_ = std::move(temp);
      break;
    }
    // A leftover of an earlier process with the same pid may hold the name: take the next one.
    if (errno == EEXIST && attempt < 100) continue;
    return std::unexpected(errno_text());
  }
  if (w.keep_mode_ && ::fchmod(w.fd_.get(), w.mode_) != 0) {
    const std::string err = errno_text();
    w.abandon();
    return std::unexpected(err);
  }
  return w;
}

AtomicWriter::AtomicWriter(AtomicWriter&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      fd_(std::move(o.fd_)),
      committed_(o.committed_),
      mode_(o.mode_),
      keep_mode_(o.keep_mode_),
      failed_(std::move(o.failed_)) {
  o.temp_.clear();
  o.committed_ = true;
}

AtomicWriter::~AtomicWriter() {
  if (!committed_) abandon();
}

void AtomicWriter::abandon() {
  fd_ = UniqueFd();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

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
  if (::close(fd_.release()) != 0) return fail(errno_text());
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno_text());
  committed_ = true;
  temp_.clear();
  const stdfs::path dir = target_.parent_path().empty() ? stdfs::path(".") : target_.parent_path();
  return fsync_folder(dir);
}

std::expected<void, std::string> write_file_atomic(const stdfs::path& p, std::string_view data) {
  auto w = AtomicWriter::create(p);
  if (!w) return std::unexpected(std::move(w.error()));
  if (auto r = w->write(data); !r) return r;
  return w->commit();
}

// ---- locks, canonical paths, renames ----

std::unique_lock<std::mutex> lock_path(const stdfs::path& p) {
  // Never freed: threads may still hold or take these locks while the process exits.
  static auto* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::mutex*>;
  const std::string key = normal_absolute(p).native();
  std::mutex* m;
  {
    std::lock_guard g(*guard);
    auto& slot = (*locks)[key];
    if (slot == nullptr) slot = new std::mutex;
    m = slot;
  }
  return std::unique_lock<std::mutex>(*m);
}

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::expected<stdfs::path, std::string> canonicalize(const stdfs::path& p) {
  if (holds_nul(p.native())) return std::unexpected(os_error_text(EINVAL));
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return c;
}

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
  if (normal_absolute(from) == normal_absolute(to)) return {};
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno_text());
  return {};
}

bool exists(const stdfs::path& p) {
  struct stat st;
  return !holds_nul(p.native()) && ::stat(p.c_str(), &st) == 0;
}

bool is_directory(const stdfs::path& p) {
  struct stat st;
  return !holds_nul(p.native()) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

}  // namespace audiary::fs

// ---- Writes under the library root that never follow a link ----
namespace audiary::fs {

namespace {

bool is_link_refusal(int err) { return err == ELOOP || err == ENOTDIR; }

}  // namespace

std::expected<UniqueFd, std::string> open_folder_under(const stdfs::path& root, const stdfs::path& rel_folder,
                                                       bool create_missing) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_text());
  for (const auto& part : rel_folder) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name == "/") return std::unexpected(std::string(kNotUnderRoot));
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create_missing) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_text());
      fd = ::openat(dir.get(), name.c_str(), kFlags);
    }
    if (fd < 0) {
      if (is_link_refusal(errno)) return std::unexpected(std::string(kNotUnderRoot));
      return std::unexpected(errno_text());
    }
    dir = UniqueFd(fd);
  }
  return dir;
}

std::expected<UniqueFd, std::string> open_file_under(const stdfs::path& root, const stdfs::path& rel_file, int flags,
                                                     mode_t mode) {
  if (!rel_file.has_filename()) return std::unexpected(os_error_text(EISDIR));
  auto dir = open_folder_under(root, rel_file.parent_path(), false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Non-blocking until the kind is known: opening a FIFO for writing would wait for a reader.
  UniqueFd fd(::openat(dir->get(), rel_file.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(std::string(kNotUnderRoot));
    return std::unexpected(errno_text());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(errno_text());
  }
  return fd;
}

std::expected<void, std::string> write_file_atomic_under(const stdfs::path& root, const stdfs::path& rel_file,
                                                         std::string_view data) {
  if (!rel_file.has_filename()) return std::unexpected(os_error_text(EISDIR));
  auto dir = open_folder_under(root, rel_file.parent_path(), false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = rel_file.filename().native();
  mode_t mode = 0644;
  bool keep_mode = false;
  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kNotUnderRoot));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    mode = st.st_mode & 0777;
    keep_mode = true;
  } else if (errno != ENOENT) {
    return std::unexpected(errno_text());
  }
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    temp = temp_name_for(name);
    fd = UniqueFd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644));
    if (fd) break;
    if (errno == EEXIST && attempt < 100) continue;
    return std::unexpected(errno_text());
  }
  auto fail = [&](std::string err) -> std::expected<void, std::string> {
    fd = UniqueFd();
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(std::move(err));
  };
  if (keep_mode && ::fchmod(fd.get(), mode) != 0) return fail(errno_text());
  if (auto w = write_all(fd.get(), data); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(errno_text());
  if (::close(fd.release()) != 0) return fail(errno_text());
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) return fail(errno_text());
  if (::fsync(dir->get()) != 0) return std::unexpected(errno_text());
  return {};
}

}  // namespace audiary::fs
