/*
 * Presents a file opened only for reading to TagLib as a writable stream whose edits live in a
 * piece list, each piece a range of the original file or a span of shared memory, with contiguous
 * starts. Every edit goes through replace, which splits pieces at the edit's bounds, drops the
 * covered ones, inserts a memory piece and renumbers what follows. readBlock reassembles bytes
 * from the pieces. commit checks the path still names the file read, then overwrites the changed
 * bytes in place or writes a full copy beside it and renames it over. After success, rebase makes
 * the written file the new original, so the stream can be edited and committed again.
 */
#include "scan/tags/deferred_stream.hpp"

#include <fcntl.h>  // the flags of fs::open_at

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "common/fs.hpp"
#include "scan/scan_paths.hpp"

namespace audiary::scan {

DeferredWriteStream::DeferredWriteStream(int fd, std::filesystem::path path, std::uint64_t original_size)
    : fd_(fd), path_(std::move(path)), original_size_(original_size), size_(original_size) {
  // An empty file has no pieces; readBlock never calls piece_at then, since position_ >= size_.
  if (original_size > 0) pieces_.push_back(Piece{0, original_size, 0, nullptr, 0});
}

DeferredWriteStream::~DeferredWriteStream() = default;

// A failure sets read_failed_, and commit then refuses to write an edit built on missing bytes.
bool DeferredWriteStream::read_original(std::uint64_t offset, char* out, std::size_t n) {
  // An error, or the file got shorter under us.
  if (!fs::read_exact_at(fd_.get(), out, n, offset)) {
    read_failed_ = true;
    return false;
  }
  return true;
}

// upper_bound finds the first piece starting after offset, and the one before it holds offset.
// This needs a nonempty list and offset < size_.
std::size_t DeferredWriteStream::piece_at(std::uint64_t offset) const {
  const auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                   [](std::uint64_t o, const Piece& p) { return o < p.start; });
  return static_cast<std::size_t>(it - pieces_.begin()) - 1;
}

// Example: a piece at start 0, length 100, original_offset 0, split at 30, keeps [0,30) and gains
// a tail at start 30, length 70, original_offset 30; the tail's index is answered. An offset at or
// past the end answers pieces_.size(), the insertion point after the last piece.
std::size_t DeferredWriteStream::split_at(std::uint64_t offset) {
  if (offset >= size_) return pieces_.size();
  const std::size_t k = piece_at(offset);
  const Piece& p = pieces_[k];
  if (p.start == offset) return k;
  const std::uint64_t head = offset - p.start;
  Piece tail = p;
  tail.start = offset;
  tail.length -= head;
  if (tail.bytes) {
    tail.bytes_offset += static_cast<std::size_t>(head);
  } else {
    tail.original_offset += head;
  }
  pieces_[k].length = head;
  // The tail was copied from p before the head was shortened; the insert comes last because it may
  // move the vector.
  pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(k) + 1, std::move(tail));
  return k + 1;
}

void DeferredWriteStream::renumber(std::size_t from) {
  // Each start becomes the previous piece's end, beginning at the end of the piece before `from`,
  // or 0.
  std::uint64_t start = from == 0 ? 0 : pieces_[from - 1].start + pieces_[from - 1].length;
  for (std::size_t i = from; i < pieces_.size(); ++i) {
    pieces_[i].start = start;
    start += pieces_[i].length;
  }
}

void DeferredWriteStream::replace(std::uint64_t start, std::uint64_t replace, const TagLib::ByteVector& data) {
  if (start > size_) {
    // Written past the end: the gap reads as zeros, as in a file.
    const std::uint64_t gap = start - size_;
    // A zero-filled memory piece covers [size_, start), so the splits and insert below happen at
    // the new end.
    pieces_.push_back(Piece{size_, gap, 0, std::make_shared<const std::string>(gap, '\0'), 0});
    size_ = start;
  }
  // Clamps to the bytes present: replacing 10 bytes at 95 of a 100-byte file replaces 5.
  replace = std::min(replace, size_ - start);
  const std::size_t first = split_at(start);
  // The first split may insert a piece, so the end boundary's index is found afresh.
  const std::size_t last = split_at(start + replace);
  pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(first), pieces_.begin() + static_cast<std::ptrdiff_t>(last));
  if (!data.isEmpty()) {
    auto bytes = std::make_shared<const std::string>(data.data(), data.size());
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(first), Piece{start, data.size(), 0, std::move(bytes), 0});
  }
  size_ = size_ - replace + data.size();
  // An overwrite of the same length leaves every later piece where it was.
  if (data.size() != replace) renumber(first);
}

TagLib::ByteVector DeferredWriteStream::readBlock(unsigned long length) {
  if (position_ >= size_ || length == 0) return TagLib::ByteVector();
  // Example: a 10-byte read at position 95 of 100 bytes yields 5.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - position_));
  TagLib::ByteVector out(static_cast<unsigned int>(n), '\0');
  char* dst = out.data();
  std::size_t done = 0;
  for (std::size_t k = piece_at(position_); done < n && k < pieces_.size(); ++k) {
    const Piece& p = pieces_[k];
    // skip is nonzero only in the first piece visited, where the read starts inside it.
    const std::uint64_t skip = position_ + done - p.start;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.length - skip, n - done));
    if (p.bytes) {
      std::memcpy(dst + done, p.bytes->data() + p.bytes_offset + skip, take);
    } else if (!read_original(p.original_offset + skip, dst + done, take)) {
      // A failed original read answers the bytes assembled so far and advances the position by
      // that many.
      out.resize(static_cast<unsigned int>(done));
      position_ += done;
      return out;
    }
    done += take;
  }
  position_ += done;
  return out;
}

void DeferredWriteStream::writeBlock(const TagLib::ByteVector& data) {
  // Overwrites as many bytes as it writes, extending the file when the write runs past the end.
  replace(position_, data.size(), data);
  position_ += data.size();
}

void DeferredWriteStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace_length) {
  replace(start, replace_length, data);
  position_ = start + data.size();
}

void DeferredWriteStream::removeBlock(unsigned long start, unsigned long length) {
  // A start at or past the end removes nothing; the position is left at the new end either way.
  if (start < size_) replace(start, length, TagLib::ByteVector());
  position_ = size_;
}

void DeferredWriteStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = static_cast<long>(position_);
  if (p == End) base = static_cast<long>(size_);
  // A negative result clamps to 0. A position past the end is allowed, and a write there fills the
  // gap with zeros.
  position_ = static_cast<std::uint64_t>(std::max(0L, base + offset));
}

void DeferredWriteStream::truncate(long length) {
  const auto n = static_cast<std::uint64_t>(std::max(0L, length));
  if (n < size_) {
    replace(n, size_ - n, TagLib::ByteVector());
  } else if (n > size_) {
    // replace sees start past size_ and adds a zero piece up to n; with nothing to replace or
    // insert, size_ stays n.
    replace(n, 0, TagLib::ByteVector());  // zeros up to the new length
  }
}

bool DeferredWriteStream::fits_in_place() const {
  if (size_ != original_size_) return false;
  // A memory piece may lie anywhere, but an original piece must read from its own offset; with the
  // length unchanged, every original byte is then where the file already has it.
  return std::all_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.bytes || p.original_offset == p.start; });
}

std::vector<DeferredWriteStream::Piece> DeferredWriteStream::changed_pieces() {
  std::vector<Piece> out;
  std::string original;
  for (const Piece& p : pieces_) {
    if (!p.bytes) continue;
    // Only memory pieces wholly inside the original are compared. Any other, or one whose
    // comparison read fails, is kept, and the failed read sets read_failed_ for write_in_place to
    // check.
    if (p.start + p.length <= original_size_) {
      original.resize(static_cast<std::size_t>(p.length));
      if (read_original(p.start, original.data(), original.size()) &&
          std::memcmp(original.data(), p.bytes->data() + p.bytes_offset, original.size()) == 0)
        continue;
    }
    out.push_back(p);
  }
  return out;
}

namespace {

// After the base temporary name, the suffixes .1 to .50 are tried, 51 names in all.
constexpr int kNameVariants = 50;

std::string failure(const char* what, const std::string& why) { return std::string(what) + ": " + why; }

// The name still names the file we read, not a link or another file put there since.
std::expected<void, std::string> still_names(int dir_fd, const std::string& name, const struct stat& original) {
  // lstat, so a symlink now at the name compares as itself rather than as its target.
  auto now = fs::lstat_at(dir_fd, name);
  if (!now) return std::unexpected(failure("metadata failed", fs::os_error_text(now.error())));
  if (!fs::same_file(*now, original)) return std::unexpected(std::string("the file was replaced while its tag was written"));
  return {};
}

void reach(tag_commit_testing::Step step) {
  if (tag_commit_testing::at) tag_commit_testing::at(step);
}

std::expected<void, std::string> write_all(int fd, const char* p, std::size_t n) {
  if (auto w = fs::write_all(fd, std::string_view(p, n)); !w) return std::unexpected(failure("write failed", w.error()));
  return {};
}

// Appends `length` bytes of `from` at `offset` to `to`, whose end is at `to_offset`. Where both lie at
// the same place within a page the kernel copies them (sharing extents on file systems that can);
// otherwise through a buffer: a shifted in-kernel copy writes every page in two parts, which costs
// half as much again to copy and to flush.
std::expected<void, std::string> copy_range(int from, int to, std::uint64_t offset, std::uint64_t to_offset,
                                            std::uint64_t length) {
  constexpr std::uint64_t kPage = 4096;
  std::uint64_t in = offset;
  // Both files advance by equal counts, so the alignment test on the starting offsets holds
  // throughout. Each kernel call is capped at 1 GiB, and `in` is shared with the buffered loop,
  // which resumes where this one stopped.
  while (length > 0 && offset % kPage == to_offset % kPage) {
    auto n = fs::copy_some(from, &in, to, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)));
    if (n && *n > 0) {
      length -= *n;
      continue;
    }
    // A successful call that copied nothing means the source ended early.
    if (n) return std::unexpected(std::string("the file got shorter while its tag was written"));
    const int err = n.error();
    // These errors fall back to the buffered copy; any other error fails the copy.
    if (err != EXDEV && err != ENOSYS && err != EINVAL && err != EOPNOTSUPP)
      return std::unexpected(failure("copy failed", fs::os_error_text(err)));
    break;
  }
  if (length == 0) return {};
  // Kept for the thread's next write: a fresh buffer costs a page fault per page.
  thread_local std::unique_ptr<char[]> buffer;
  constexpr std::size_t kBuffer = 1 << 20;
  // A 1 MiB buffer, left uninitialised because every byte used is read into it first.
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBuffer));
    auto r = fs::read_some_at(from, buffer.get(), want, in);
    if (!r) return std::unexpected(failure("read failed", r.error()));
    if (*r == 0) return std::unexpected(std::string("the file got shorter while its tag was written"));
    if (auto w = write_all(to, buffer.get(), *r); !w) return w;
    in += *r;
    length -= *r;
  }
  return {};
}

}  // namespace

namespace tag_commit_testing {
std::function<void(Step)> at;
}  // namespace tag_commit_testing

void DeferredWriteStream::rebase(int fd) {
  // The descriptor is replaced only when a different one is given; write_in_place passes back the
  // current one.
  if (fd != fd_.get()) fd_ = fs::UniqueFd(fd);
  original_size_ = size_;
  pieces_.clear();
  if (size_ > 0) pieces_.push_back(Piece{0, size_, 0, nullptr, 0});
}

std::expected<void, std::string> DeferredWriteStream::commit(const TempNamer& name_temp) {
  if (read_failed_) return std::unexpected(std::string("the file could not be read"));
  // Untouched means no memory piece and the same length. With fits_in_place also true, the disk
  // already holds the edit and nothing is opened. Original ranges rearranged without new bytes
  // fail fits_in_place and take write_beside.
  const bool untouched = size_ == original_size_ &&
                         std::none_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.bytes != nullptr; });
  if (untouched && fits_in_place()) return {};
  const std::filesystem::path folder = path_.parent_path();
  const auto dir = fs::open_folder(folder);
  if (!dir) return std::unexpected(failure("open folder failed", dir.error()));
  const auto original = fs::stat_fd(fd_.get());
  if (!original) return std::unexpected(failure("metadata failed", original.error()));
  // Runs before either write path; write_beside repeats the check just before its rename.
  if (auto same = still_names(dir->get(), path_.filename().native(), *original); !same) return same;
  if (fits_in_place()) return write_in_place(dir->get());
  return write_beside(dir->get(), *original, name_temp);
}

std::expected<void, std::string> DeferredWriteStream::write_in_place(int dir_fd) {
  const std::vector<Piece> changed = changed_pieces();
  if (read_failed_) return std::unexpected(std::string("the file could not be read"));
  if (changed.empty()) {
    rebase(fd_.get());
    return {};
  }
  // O_NOFOLLOW refuses a symlink now at the name and O_NONBLOCK keeps the open from blocking on a
  // FIFO. The check below then compares the opened file with the one read.
  auto opened = fs::open_at(dir_fd, path_.filename().c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::unexpected("open for writing failed: " + fs::os_error_text(opened.error()));
  const fs::UniqueFd out = std::move(*opened);
  const auto a = fs::stat_fd(out.get());
  const auto b = fs::stat_fd(fd_.get());
  // Reports b's error when only b failed, otherwise a's.
  if (!a || !b) return std::unexpected(failure("metadata failed", a ? b.error() : a.error()));
  if (!fs::same_file(*a, *b)) return std::unexpected(std::string("the file was replaced while its tag was written"));
  reach(tag_commit_testing::Step::before_in_place_write);
  // Each changed piece goes to its own offset; a failure partway leaves the earlier pieces
  // written.
  for (const Piece& p : changed) {
    const std::string_view data(p.bytes->data() + p.bytes_offset, static_cast<std::size_t>(p.length));
    if (auto w = fs::write_all_at(out.get(), data, p.start); !w) return std::unexpected(failure("write failed", w.error()));
  }
  reach(tag_commit_testing::Step::after_in_place_write);
  rebase(fd_.get());
  return {};
}

std::expected<void, std::string> DeferredWriteStream::write_beside(int dir_fd, const struct stat& original,
                                                                  const TempNamer& name_temp) {
  const std::string name = path_.filename().native();
  const std::string base = tag_write_temp_name(name, fs::process_id());
  std::string temp = base;
  fs::UniqueFd out;
  // Held while it is written, so that the settle of a note naming it never takes it while it is.
  for (int n = 1;; ++n) {
    auto created = fs::create_held_file(dir_fd, temp, 0600);
    if (created) {
      out = std::move(*created);
      break;
    }
    // Any error but EEXIST fails at once; EEXIST moves on to the next suffix until base.50 is
    // taken too.
    if (created.error() != EEXIST || n > kNameVariants)
      return std::unexpected(failure("create temp failed", fs::os_error_text(created.error())));
    temp = base + "." + std::to_string(n);
  }
  // Closes the temporary, removes it by name and answers the reason as the error. It serves every
  // failure up to the rename, after which the temporary name no longer exists.
  auto abandon = [&](std::string why) {
    out = fs::UniqueFd();
    (void)fs::remove_at(dir_fd, temp);
    return std::unexpected(std::move(why));
  };
  if (name_temp) {
    auto made = fs::stat_fd(out.get());
    if (!made) return abandon("create temp failed: " + made.error());
    // The namer gets the temporary's full path and fresh status before any byte is written.
    if (auto named = name_temp(path_.parent_path() / temp, *made); !named) return abandon(std::move(named.error()));
  }
  // The new file takes the old one's place: its owner where we may, and its permissions.
  fs::take_owner_of(out.get(), original);
  // Copies the permission bits, setuid, setgid and sticky included, from the original's mode.
  if (auto m = fs::set_mode(out.get(), original.st_mode & 07777); !m) return abandon(failure("create temp failed", m.error()));
  // Pieces are written in order, so out's end equals each piece's start, which copy_range takes as
  // the destination offset for its alignment test.
  for (const Piece& p : pieces_) {
    auto written = p.bytes ? write_all(out.get(), p.bytes->data() + p.bytes_offset, static_cast<std::size_t>(p.length))
                           : copy_range(fd_.get(), out.get(), p.original_offset, p.start, p.length);
    if (!written) return abandon(std::move(written.error()));
  }
  // On disk before it replaces the original, and the rename on disk before we answer.
  if (auto s = fs::sync_file(out.get()); !s) return abandon("sync failed: " + s.error());
  // Repeated just before the rename, so a file put at the name while the copy was written is not
  // overwritten.
  if (auto same = still_names(dir_fd, name, original); !same) return abandon(std::move(same.error()));
  reach(tag_commit_testing::Step::before_replace);
  if (auto r = fs::rename_at(dir_fd, temp, dir_fd, name); !r) return abandon("replace failed: " + r.error());
  reach(tag_commit_testing::Step::after_replace);
  const auto synced = fs::sync_file(dir_fd);
  // Reopens the new file for reading and makes it the stream's original, even when the folder
  // flush failed.
  if (auto reread = fs::open_at(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) {
    rebase(reread->release());
  } else {
    read_failed_ = true;  // the new file is in place; this stream can no longer read it
  }
  // A failed folder flush is reported only after the stream has moved to the new file.
  if (!synced) return std::unexpected("sync folder failed: " + synced.error());
  return {};
}

}  // namespace audiary::scan
