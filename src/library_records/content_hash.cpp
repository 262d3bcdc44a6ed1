#include "library_records/content_hash.hpp"

#include <algorithm>
#include <cstdint>

#include "common/digest.hpp"
#include "common/fs.hpp"

namespace audiary::records {

namespace content_hash_testing {
void (*after_metadata)(int fd) = nullptr;
}  // namespace content_hash_testing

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
  auto hash_range = [&](std::uint64_t offset, std::uint64_t length) -> std::expected<void, std::string> {
    while (length > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof chunk));
      if (auto s = fs::read_exact_at(fd, chunk, n, offset); !s) return s;
      sha.update(chunk, n);
      offset += n;
      length -= n;
    }
    return {};
  };
  const std::uint64_t head_len = std::min<std::uint64_t>(size, kHashSampleSize);
  if (auto s = hash_range(0, head_len); !s) return std::unexpected("read head failed: " + s.error());
  if (size > kHashSampleSize) {
    if (auto s = hash_range(size - kHashSampleSize, kHashSampleSize); !s)
      return std::unexpected("read tail failed: " + s.error());
  }
  return sha.finish_hex();
}

std::string compute_track_id(std::string_view rel_path) { return digest::md5_hex(rel_path); }

}  // namespace audiary::records
