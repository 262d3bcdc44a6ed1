/*
 * Fingerprints a file's content with SHA-256 over its size as eight little-endian bytes, its first
 * kHashSampleSize bytes and, when it is longer than that, its last kHashSampleSize bytes. The size
 * comes from fs::open_regular, which rejects anything but a regular file, and each failing step
 * returns its own prefixed message. A test hook runs between taking the size and reading. Track
 * ids are the MD5 hex of the relative path alone.
 */
#include "scan/content_hash.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/digest.hpp"
#include "common/fs.hpp"

namespace audiary::scan {

namespace content_hash_testing {
// When set, it gets the open descriptor after the size is known and before any read, so a test can
// act on the file in between.
void (*after_metadata)(int fd) = nullptr;
}  // namespace content_hash_testing

namespace {

// Returned when the file ends before the expected bytes, for instance when it shrank after its
// size was taken.
constexpr const char* kShortRead = "failed to fill whole buffer";

// Reads exactly `n` bytes at the current position; a read that returns nothing early is a short read.
std::expected<void, std::string> read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(fs::os_error_text(errno));
    }
    if (r == 0) return std::unexpected(std::string(kShortRead));
    got += static_cast<std::size_t>(r);
  }
  return {};
}

std::expected<void, std::string> seek_to(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(fs::os_error_text(errno));
  return {};
}

}  // namespace

std::expected<std::string, std::string> compute_file_hash(const std::filesystem::path& path) {
  // Never blocks on a FIFO or device, and refuses them: their size says nothing about their content.
  auto file = fs::open_regular(path);
  if (!file) return std::unexpected("open failed: " + file.error());
  const int fd = file->fd.get();
  const std::uint64_t size = file->size;
  if (content_hash_testing::after_metadata != nullptr) content_hash_testing::after_metadata(fd);

  // A file no longer than the sample is hashed whole as the head with no tail; one between one and
  // two samples long gets a head and tail that overlap.
  const std::size_t head_len = size < kHashSampleSize ? static_cast<std::size_t>(size) : kHashSampleSize;
  auto head = std::make_unique_for_overwrite<char[]>(head_len);
  // read_exact reads at the current position, so the position is set rather than assumed to be at
  // the start.
  if (auto s = seek_to(fd, 0); !s) return std::unexpected("seek head failed: " + s.error());
  if (auto s = read_exact(fd, head.get(), head_len); !s) return std::unexpected("read head failed: " + s.error());

  std::unique_ptr<char[]> tail;
  std::size_t tail_len = 0;
  if (size > kHashSampleSize) {
    tail_len = kHashSampleSize;
    tail = std::make_unique_for_overwrite<char[]>(tail_len);
    if (auto s = seek_to(fd, size - kHashSampleSize); !s) return std::unexpected("seek tail failed: " + s.error());
    if (auto s = read_exact(fd, tail.get(), tail_len); !s) return std::unexpected("read tail failed: " + s.error());
  }

  // The size comes first, so files whose samples match but whose lengths differ hash differently;
  // a size of 258 gives the bytes 02 01 00 00 00 00 00 00.
  std::uint8_t size_le[8];
  for (int i = 0; i < 8; ++i) size_le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  digest::Sha256 sha;
  sha.update(size_le, sizeof size_le);
  sha.update(head.get(), head_len);
  if (tail_len != 0) sha.update(tail.get(), tail_len);
  return sha.finish_hex();
}

// The id depends on the relative path only, so a file keeps its id while its content changes.
std::string compute_track_id(std::string_view rel_path) { return digest::md5_hex(rel_path); }

}  // namespace audiary::scan
