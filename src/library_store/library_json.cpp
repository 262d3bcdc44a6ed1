/*
 * Reads library.json in one streaming pass that feeds the version-2 reader and a SHA-256 at once;
 * only when that pass yields no version-2 cache is the file read again whole, checked as UTF-8 and
 * tried as version 1 for migration. Both writers go through one atomic write under the file's
 * in-process lock, and the cache form answers the SHA-256 of the text it wrote.
 */
#include "library_store/library_json.hpp"

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "library_records/cache_v1.hpp"

namespace audiary::library_store {

namespace {

namespace stdfs = std::filesystem;
using Kind = LibraryFileView::Kind;

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Streams an open file to the reader and into a digest, keeping the system's text of a failed read.
class HashingSource : public json::Source {
 public:
  explicit HashingSource(int fd) : fd_(fd) {}
  // A failed read is kept in `failure` so that read_library_json can tell it from a parse error;
  // each chunk read is hashed before the reader sees it, so the digest covers exactly the bytes
  // streamed.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) override {
    auto n = fs::read_some(fd_, buf, capacity);
    if (!n) {
      failure = n.error();
      return std::unexpected(failure);
    }
    sha.update(buf, *n);
    return *n;
  }
  digest::Sha256 sha;
  std::string failure;

 private:
  int fd_;
};

std::expected<std::string, std::string> read_all(int fd) {
  // The streaming pass has consumed the descriptor, so the whole read starts again from offset 0
  // and ends at the first zero-length read.
  if (auto r = fs::rewind(fd); !r) return std::unexpected(std::move(r.error()));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = fs::read_some(fd, buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

LibraryJsonRead read_library_json(int fd) {
  LibraryJsonRead out;
  LibraryFileView& view = out.view;
  {
    // A successful read has checked every byte as UTF-8 (strings, skipped ones included).
    HashingSource source(fd);
    json::Reader reader(source);
    auto v2 = records::library_cache_v2_from_json(reader);
    // A read failure wins over whatever the reader answered, since a cut-off stream may also look
    // like a parse error.
    if (!source.failure.empty()) {
      view.kind = Kind::read_failed;
      view.read_error = source.failure;
      return out;
    }
    if (v2) {
      view.kind = Kind::v2;
      view.cache = std::move(*v2);
      // Only a version-2 read gets a digest.
      out.digest = source.sha.finish_hex();
      return out;
    }
    view.parse_error = std::move(v2.error());
  }
  auto text = read_all(fd);
  if (!text || !text::is_valid_utf8(*text)) {
    view.kind = Kind::read_failed;
    // Text that is not UTF-8 counts as a failed read, and parse_error is cleared, so not_v2 never
    // describes such a file.
    view.read_error = text ? std::string(kNotUtf8) : std::move(text.error());
    view.parse_error.reset();
    return out;
  }
  view.kind = Kind::not_v2;
  // not_v2 without `migrated` is a file that is neither version 2 nor version 1.
  if (auto v1 = records::library_cache_v1_from_json(*text))
    view.migrated = records::migrate_cache_to_v2(std::move(*v1));
  return out;
}

std::expected<void, std::string> write_library_json(const stdfs::path& root, std::string_view text) {
  const stdfs::path rel = stdfs::path("_data") / kLibraryJsonName;
  // Held until the atomic write returns, so two writers in this process never interleave.
  auto lock = fs::lock_path(root / rel);
  return fs::write_file_atomic_under(root, rel, text);
}

std::expected<std::string, std::string> write_library_json(const stdfs::path& root,
                                                           const records::LibraryCacheV2& cache) {
  std::string text;
  if (auto s = records::write_library_cache_json(cache, text); !s)
    return std::unexpected("serialize failed: " + s.error());
  if (auto w = write_library_json(root, text); !w) return std::unexpected("write failed: " + w.error());
  // The digest of the text written, matching what a later read_library_json of that file would
  // answer.
  return digest::sha256_hex(text);
}

}  // namespace audiary::library_store
