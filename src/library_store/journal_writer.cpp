#include "library_store/journal_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "common/log_line.hpp"
#include "common/text.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"

namespace audiary::library_store {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kWriteJournalFailed = "write journal failed: ";
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC;

using JournalFault = std::function<bool(std::string_view step, std::string_view bytes)>;
// Never destroyed: the fold thread may consult it while the process exits.
JournalFault& journal_fault() {
  static auto* fault = new JournalFault;
  return *fault;
}

std::expected<void, std::string> write_flushed(int fd, std::string_view bytes) {
  if (journal_step_fails("append", bytes)) return std::unexpected(kWriteJournalFailed + fs::os_error_text(EIO));
  if (auto w = fs::write_all(fd, bytes); !w) return std::unexpected(kWriteJournalFailed + w.error());
  if (auto s = fs::sync_data(fd); !s) return std::unexpected(kWriteJournalFailed + s.error());
  return {};
}

}  // namespace

bool journal_step_fails(std::string_view step, std::string_view bytes) {
  const JournalFault& fault = journal_fault();
  return fault && fault(step, bytes);
}

JournalWriter::JournalWriter(stdfs::path root) : root_(std::move(root)) {}

void JournalWriter::keep(std::size_t records, std::size_t bytes) {
  records_ = records;
  bytes_ = bytes;
}

std::expected<void, AppendFailure> JournalWriter::append(std::string_view digest,
                                                        const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& l : lines) {
    // A replay would stop at it, and lose it with every record after it.
    if (l.size() > kMaxLineBytes + 1)
      return std::unexpected(AppendFailure{kWriteJournalFailed + std::string("record too large"), false, {}});
    bytes += l;
  }
  const stdfs::path rel(kJournalRel);
  // Whatever a failed write may have left after the records before it goes again.
  auto failed = [&, records = records_, before = bytes_](std::string error) {
    AppendFailure f{std::move(error), true, std::nullopt};
    if (auto c = cut_back(digest, records, before); !c) f.cut_failed = std::move(c.error());
    return std::unexpected(std::move(f));
  };
  // Nothing was written.
  auto refused = [](const std::string& error) {
    return std::unexpected(AppendFailure{kWriteJournalFailed + error, false, {}});
  };
  bool written = false;
  if (!fd_) {
    constexpr int kFlags = kAppendFlags | O_CREAT;
    auto fd = fs::open_file_under(root_, rel, kFlags, 0644);
    // A name that is no regular file (a FIFO, a folder, a link) goes aside for a fresh journal.
    if (!fd && set_aside_odd_name()) fd = fs::open_file_under(root_, rel, kFlags, 0644);
    if (!fd) return refused(std::move(fd.error()));
    auto st = fs::stat_fd(fd->get());
    if (!st) return refused(std::move(st.error()));
    const std::string header = header_line(std::string(digest));
    const auto size = static_cast<std::uint64_t>(st->st_size);
    if (size == header.size() + bytes_ && records_ > 0) {
      // The journal kept after a replay: the lines follow its records.
    } else if (records_ > 0) {
      // Its records are on disk only, and the journal there is no longer the one they were read from.
      return refused("the journal changed since it was read");
    } else if (size == 0) {
      // New: its header and the lines; then its name is made durable, unless it is the journal this
      // writer emptied, untouched since, whose name is on disk already.
      const bool kept = kept_ && *kept_ == kept_of(*st);
      kept_.reset();
      if (auto w = write_flushed(fd->get(), header + bytes); !w) return failed(std::move(w.error()));
      if (!kept) {
        auto d = fs::open_folder_under(root_, "_data", false);
        auto synced = !d                                  ? std::expected<void, std::string>(std::unexpected(d.error()))
                      : journal_step_fails("sync folder") ? std::unexpected(fs::os_error_text(EIO))
                                                          : fs::sync_folder(d->get());
        if (!synced) return failed(kWriteJournalFailed + synced.error());
      }
      written = true;
    } else {
      // Not the journal this writer wrote (a fold left it behind): replaced whole, never truncated.
      if (auto w = fs::write_file_atomic_under(root_, rel, header + bytes); !w) return refused(std::move(w.error()));
      fd = fs::open_file_under(root_, rel, kAppendFlags, 0644);
      if (!fd) return failed(kWriteJournalFailed + fd.error());
      written = true;
    }
    fd_ = std::move(*fd);
  }
  if (!written) {
    if (auto w = write_flushed(fd_.get(), bytes); !w) return failed(std::move(w.error()));
  }
  records_ += lines.size();
  bytes_ += bytes.size();
  return {};
}

std::expected<void, std::string> JournalWriter::cut_back(std::string_view digest, std::size_t records,
                                                         std::size_t bytes) {
  fd_ = fs::UniqueFd();
  if (journal_step_fails("cut")) return std::unexpected(fs::os_error_text(EIO));
  auto fd = fs::open_file_under(root_, stdfs::path(kJournalRel), O_WRONLY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto st = fs::stat_fd(fd->get());
  if (!st) return std::unexpected(std::move(st.error()));
  const std::uint64_t keep = records == 0 ? 0 : header_line(std::string(digest)).size() + bytes;
  if (static_cast<std::uint64_t>(st->st_size) < keep)
    return std::unexpected(std::string("the journal is shorter than its records"));
  if (auto t = fs::truncate_to(fd->get(), keep); !t) return t;
  if (auto s = fs::sync_data(fd->get()); !s) return s;
  records_ = records;
  bytes_ = bytes;
  return {};
}

std::expected<void, std::string> JournalWriter::keep_prefix(int fd, std::uint64_t bytes) {
  auto writer = fs::AtomicWriter::create_under(root_, stdfs::path(kJournalRel));
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto r = fs::rewind(fd); !r) return r;
  std::string buf(std::size_t{1} << 16, '\0');
  while (bytes > 0) {
    auto n =
        fs::read_some(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size())));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(std::string("journal changed while read"));
    if (auto w = writer->write(std::string_view(buf.data(), *n)); !w) return w;
    bytes -= *n;
  }
  return writer->commit();
}

bool JournalWriter::set_aside_odd_name() {
  auto st = fs::lstat_under(root_, stdfs::path(kJournalRel));
  if (!st || S_ISREG(st->st_mode)) return false;
  fd_ = fs::UniqueFd();
  auto aside = fs::move_aside_corrupt(root_ / kJournalRel);
  if (!aside) {
    log_line(fmt::format("[ERROR] 缓存日志不是普通文件，移开失败: {}", aside.error()));
    return false;
  }
  log_line(fmt::format("[ERROR] 缓存日志不是普通文件，已移至 {}", text::path_to_text(*aside)));
  return true;
}

JournalWriter::Kept JournalWriter::kept_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool JournalWriter::empty_kept() {
  // A cut that a crash undoes leaves the old records, which name the file before the fold: ignored.
  if (!fd_ || !fs::truncate_to(fd_.get(), 0)) return false;
  auto st = fs::stat_fd(fd_.get());
  forget();
  if (st) kept_ = kept_of(*st);
  return kept_.has_value();
}

bool JournalWriter::kept_is_there() const {
  if (!kept_) return false;
  auto st = fs::lstat_under(root_, stdfs::path(kJournalRel));
  return st && S_ISREG(st->st_mode) && st->st_size == 0 && kept_of(*st) == *kept_;
}

void JournalWriter::remove() {
  forget();
  // A journal left behind names a file that is gone or replaced: it applies to nothing, and the next
  // append replaces it whole.
  if (auto d = fs::open_folder_under(root_, "_data", false); d)
    (void)fs::remove_at(d->get(), kLibraryJournalName);
}

void JournalWriter::forget() {
  kept_.reset();
  fd_ = fs::UniqueFd();
  records_ = 0;
  bytes_ = 0;
}

namespace for_tests {

void set_journal_fault(std::function<bool(std::string_view step, std::string_view bytes)> fail) {
  journal_fault() = std::move(fail);
}

}  // namespace for_tests

}  // namespace audiary::library_store
