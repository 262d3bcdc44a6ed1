#pragma once
// A small library in a temporary folder: a patterned audio file, an empty one, a lyric file, a
// sub-folder, a FIFO, a link that leaves the root and a file outside the root.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "support/temp_dir.hpp"

namespace audiary::media::testing {

namespace stdfs = std::filesystem;

// Bytes whose value depends on the position, so a slice from the wrong offset never matches.
std::string patterned_bytes(std::size_t n);

class LibraryFixture {
 public:
  LibraryFixture();
  LibraryFixture(const LibraryFixture&) = delete;
  LibraryFixture& operator=(const LibraryFixture&) = delete;

  const stdfs::path& base() const { return base_; }  // holds root/ and outside/
  const stdfs::path& root() const { return root_; }  // canonical
  std::string path(std::string_view rel) const { return (root_ / rel).string(); }
  std::string outside(std::string_view rel) const { return (base_ / "outside" / rel).string(); }
  // The content of a file under the root.
  std::string content(std::string_view rel) const;
  void write(std::string_view rel, std::string_view bytes) const;

  static constexpr std::size_t kSongSize = 1000;

 private:
  test_support::TempDir dir_;
  stdfs::path base_;
  stdfs::path root_;
};

// Every byte but the unreserved ones as %XX, as the page's encodeURIComponent does.
std::string percent_encode(std::string_view s);

// Reads a FileRange body into memory.
std::string read_range(const host::FileRange& range);

}  // namespace audiary::media::testing
