#include "library_records/content_hash.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>

#include "common/digest.hpp"
#include "common/fs.hpp"

namespace audiary::records {

namespace content_hash_testing {
void (*after_metadata)(int fd) = nullptr;
}  // namespace content_hash_testing

namespace {

constexpr const char* kShortRead = "failed to fill whole buffer";

// Reads exactly `n` bytes at the current position; a read that returns nothing early is a short read.
std::expected<void, std::string> read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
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

  std::uint8_t size_le[8];
  for (int i = 0; i < 8; ++i) size_le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  digest::Sha256 sha;
  sha.update(size_le, sizeof size_le);
  // Hashed a chunk at a time through one buffer on the stack: a fresh heap buffer of the sample's size
  // costs a page fault per page on every call, more than the reads themselves.
  char chunk[65'536];
  auto hash_range = [&](std::uint64_t length) -> std::expected<void, std::string> {
    while (length > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof chunk));
      if (auto s = read_exact(fd, chunk, n); !s) return s;
      sha.update(chunk, n);
      length -= n;
    }
    return {};
  };
  const std::uint64_t head_len = std::min<std::uint64_t>(size, kHashSampleSize);
  if (auto s = seek_to(fd, 0); !s) return std::unexpected("seek head failed: " + s.error());
  if (auto s = hash_range(head_len); !s) return std::unexpected("read head failed: " + s.error());
  if (size > kHashSampleSize) {
    if (auto s = seek_to(fd, size - kHashSampleSize); !s)
      return std::unexpected("seek tail failed: " + s.error());
    if (auto s = hash_range(kHashSampleSize); !s) return std::unexpected("read tail failed: " + s.error());
  }
  return sha.finish_hex();
}

std::string compute_track_id(std::string_view rel_path) { return digest::md5_hex(rel_path); }

}  // namespace audiary::records
