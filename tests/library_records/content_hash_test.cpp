/*
 * Checks compute_file_hash and compute_track_id against coreutils run through a shell. The file
 * hash is SHA-256 over the file size as eight little-endian bytes, the first 262144 bytes and, for
 * larger files, the last 262144 bytes; oracle builds that same input with cat, head and tail, and
 * the tests probe the sizes where head and tail meet or overlap.
 * content_hash_testing::after_metadata is a hook run after the size is taken, which the shrink
 * test uses to truncate the file during the call. The track id is the MD5 hex of the path's bytes,
 * checked against md5sum.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "library_records/content_hash.hpp"
#include "support/temp_dir.hpp"

namespace audiary::records {
namespace {

namespace stdfs = std::filesystem;

// Puts the whole process in the C locale before any test runs; the expected error texts below are
// written for that locale.
class CLocale : public testing::Environment {
 public:
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};
// Registered during static initialisation; GoogleTest takes ownership of the environment, and the
// pointer is kept only so the call happens.
const auto* const kCLocale = testing::AddGlobalTestEnvironment(new CLocale);

using test_support::TempDir;

// Writes the bytes exactly as given, truncating any earlier content.
void put(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic bytes that differ everywhere, so a wrong offset changes the digest.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  // The seed is multiplied and offset by 1 so that a seed of 0 still starts from a non-zero state;
  // each byte then takes the low eight bits of the next shift-and-xor step.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string shell(const std::string& command) {
  // popen runs the command through the shell; its standard output is read until fread returns 0.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Single quotes keep spaces and non-ASCII names together as one shell word.
std::string quoted(const stdfs::path& p) { return "'" + p.native() + "'"; }

// The hash input assembled by coreutils: the size bytes, head -c and (for larger files) tail -c.
std::string oracle(const TempDir& dir, const stdfs::path& file, std::uint64_t size) {
  // Byte i holds bits 8i to 8i+7 of the size, so 262145 becomes 01 00 04 00 00 00 00 00.
  std::string le(8, '\0');
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(size >> (8 * i));
  put(dir / "size.bin", le);
  std::string cmd = "{ cat " + quoted(dir / "size.bin") + "; head -c 262144 " + quoted(file) + ";";
  // For a file of 262145 bytes the tail starts at byte 1, so head and tail overlap in 262143
  // bytes; matching the oracle means the hash reads the full overlapping tail, not only the bytes
  // after the head.
  if (size > 262144) cmd += " tail -c 262144 " + quoted(file) + ";";
  cmd += " } | sha256sum";
  // sha256sum prints the digest before the file name, so the first 64 characters are the hex
  // digest.
  return shell(cmd).substr(0, 64);
}

TEST(ContentHash, AgreesWithCoreutilsAtEverySizeBoundary) {
  TempDir dir;
  // Empty, one byte, each side of the head length and of twice the head length, and a file far
  // larger than both.
  const std::uint64_t sizes[] = {0, 1, 262143, 262144, 262145, 524287, 524288, 524289, 10 * 1024 * 1024};
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const auto file = dir / ("f" + std::to_string(size));
    put(file, noise(size, static_cast<std::uint32_t>(size)));
    auto h = compute_file_hash(file);
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_EQ(h->size(), 64u);
    EXPECT_EQ(*h, oracle(dir, file, size));
  }
}

TEST(ContentHash, EmptyFileDigestsEightZeroBytes) {
  TempDir dir;
  put(dir / "empty", "");
  // sha256 of eight zero bytes
  EXPECT_EQ(compute_file_hash(dir / "empty"),
            "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
}

// For 1 MiB the head covers bytes 0 to 262143 and the tail bytes 786432 to 1048575, so the flipped
// middle byte 524288 lies in neither; the extra byte in e changes the size prefix.
TEST(ContentHash, OnlySizeHeadAndTailCount) {
  TempDir dir;
  const std::size_t n = 1024 * 1024;
  std::string a = noise(n, 1);
  std::string b = a;
  b[n / 2] ^= 1;  // the middle is never read
  std::string c = a;
  c[n - 1] ^= 1;  // the last byte is in the tail
  std::string d = a;
  d[262143] ^= 1;  // the last byte of the head
  put(dir / "a", a);
  put(dir / "b", b);
  put(dir / "c", c);
  put(dir / "d", d);
  put(dir / "e", a + std::string(1, a.back()));  // one byte longer
  const auto ha = compute_file_hash(dir / "a");
  ASSERT_TRUE(ha.has_value());
  EXPECT_EQ(compute_file_hash(dir / "b"), ha);
  EXPECT_NE(compute_file_hash(dir / "c"), ha);
  EXPECT_NE(compute_file_hash(dir / "d"), ha);
  EXPECT_NE(compute_file_hash(dir / "e"), ha);
}

// Read by the hook set below, whose lambda captures nothing, so the path and target length reach
// it through these globals.
const char* g_shrink_path = nullptr;
off_t g_shrink_to = 0;

TEST(ContentHash, FileShrinkingAfterItsSizeWasTakenIsAShortRead) {
  TempDir dir;
  struct Case {
    std::size_t size;
    off_t shrink_to;
    const char* error;
  };
  // 1000 cut to 10 and 262144 cut to 0 fail while reading the head; 600000 cut to 300000 still has
  // a full head, but its tail starts at 337856, past the new end, and cutting a single byte leaves
  // the tail one byte short.
  const Case cases[] = {
      {1000, 10, "read head failed: failed to fill whole buffer"},
      {262144, 0, "read head failed: failed to fill whole buffer"},
      {600000, 300000, "read tail failed: failed to fill whole buffer"},
      {600000, 599999, "read tail failed: failed to fill whole buffer"},
  };
  const std::string path = (dir / "shrinking").native();
  // Truncates the file between taking its size and reading it; the int argument is ignored.
  content_hash_testing::after_metadata = [](int) { ASSERT_EQ(::truncate(g_shrink_path, g_shrink_to), 0); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + std::to_string(c.shrink_to));
    put(path, noise(c.size, 3));
    g_shrink_path = path.c_str();
    g_shrink_to = c.shrink_to;
    auto h = compute_file_hash(path);
    // *h is only evaluated when the assertion fails, that is when h holds a value.
    ASSERT_FALSE(h.has_value()) << *h;
    EXPECT_EQ(h.error(), c.error);
  }
  // Clears the hook so no later test truncates its files.
  content_hash_testing::after_metadata = nullptr;
}

TEST(ContentHash, FilesThatCannotBeHashed) {
  TempDir dir;
  stdfs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A missing path and a directory fail when opened and report the system error text and number; a
  // FIFO and a character device are refused as not regular files.
  const std::pair<stdfs::path, const char*> cases[] = {
      {dir / "missing", "open failed: No such file or directory (os error 2)"},
      {dir / "folder", "open failed: Is a directory (os error 21)"},
      // Answers at once instead of waiting for a writer.
      {dir / "fifo", "open failed: not a regular file"},
      {"/dev/zero", "open failed: not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    auto h = compute_file_hash(path);
    ASSERT_FALSE(h.has_value()) << path;
    EXPECT_EQ(h.error(), error);
  }
}

TEST(TrackId, Md5OfTheUtf8RelativePath) {
  TempDir dir;
  const std::string paths[] = {
      "周杰伦/叶惠美/晴天.mp3", "音乐\\古典\\月光.flac", "a/b.mp3", "a\\b.mp3", "", "Ünïcödé/テスト 曲.ogg",
  };
  for (const auto& p : paths) {
    put(dir / "input", p);
    // md5sum reads the path's bytes from the file, and put adds no newline, so the expected id
    // covers exactly the UTF-8 bytes of the path.
    const std::string expected = shell("md5sum < " + quoted(dir / "input")).substr(0, 32);
    EXPECT_EQ(compute_track_id(p), expected) << p;
  }
  EXPECT_NE(compute_track_id("a/b.mp3"), compute_track_id("a\\b.mp3"));
  EXPECT_EQ(compute_track_id(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace audiary::records
