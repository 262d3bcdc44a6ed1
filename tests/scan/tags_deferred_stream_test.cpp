// The stream TagLib saves into: every sequence of writes, inserts, removals and truncations reads back
// as the same operations on plain bytes would, and its commit puts exactly those bytes in the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

#include "scan/tags/deferred_stream.hpp"
#include "support/temp_dir.hpp"

namespace audiary::scan {
namespace {

using test_support::TempDir;

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string all_of(DeferredWriteStream& s) {
  s.seek(0, TagLib::IOStream::Beginning);
  const TagLib::ByteVector v = s.readBlock(static_cast<unsigned long>(s.length()) + 10);
  return {v.data(), v.size()};
}

TagLib::ByteVector bytes(std::mt19937& gen, std::size_t n) {
  TagLib::ByteVector v(static_cast<unsigned int>(n), '\0');
  for (std::size_t i = 0; i < n; ++i) v[static_cast<unsigned int>(i)] = static_cast<char>('a' + gen() % 26);
  return v;
}

// The same edits on a std::string, as a file takes them.
struct Model {
  std::string data;
  std::size_t pos = 0;
  void write(const std::string& d) {
    if (pos > data.size()) data.resize(pos, '\0');
    data.replace(pos, std::min(d.size(), data.size() - pos), d);
    pos += d.size();
  }
};

TEST(DeferredWriteStream, RandomEditsReadBackAsOnPlainBytesAndCommitExactlyThem) {
  std::mt19937 gen(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const auto p = dir / "a.flac";
    std::string original(static_cast<std::size_t>(gen() % 20'000), '\0');
    for (char& c : original) c = static_cast<char>('A' + gen() % 26);
    std::ofstream(p, std::ios::binary).write(original.data(), static_cast<std::streamsize>(original.size()));
    ::chmod(p.c_str(), 0604);

    DeferredWriteStream s(::open(p.c_str(), O_RDONLY | O_CLOEXEC), p, original.size());
    Model m{original};
    const int ops = round % 4 == 0 ? 1 : 30;  // some rounds only overwrite a little: in place
    for (int i = 0; i < ops; ++i) {
      const std::size_t size = m.data.size();
      const std::size_t at = static_cast<std::size_t>(gen() % (size + 2));
      const std::size_t n = static_cast<std::size_t>(gen() % 3000);
      const auto v = bytes(gen, n);
      const std::string text(v.data(), v.size());
      switch (round % 4 == 0 ? 0 : gen() % 5) {
        case 0:  // overwrite at a position, maybe past the end
          s.seek(static_cast<long>(at), TagLib::IOStream::Beginning);
          s.writeBlock(v);
          m.pos = at;
          m.write(text);
          break;
        case 1: {  // insert replacing some bytes
          const std::size_t start = std::min(at, size);
          const std::size_t replace = static_cast<std::size_t>(gen() % 2000);
          s.insert(v, start, replace);
          m.data.replace(start, std::min(replace, size - start), text);
          m.pos = start + text.size();
          break;
        }
        case 2: {  // remove a block
          const std::size_t start = std::min(at, size);
          s.removeBlock(start, n);
          m.data.erase(start, std::min(n, size - start));
          m.pos = m.data.size();
          break;
        }
        case 3:  // truncate, shorter or longer
          s.truncate(static_cast<long>(at));
          m.data.resize(at, '\0');
          break;
        case 4: {  // read from a position
          s.seek(static_cast<long>(at), TagLib::IOStream::Beginning);
          const auto r = s.readBlock(static_cast<unsigned long>(n));
          ASSERT_EQ(std::string(r.data(), r.size()), at < size ? m.data.substr(at, n) : std::string());
          break;
        }
      }
      ASSERT_EQ(s.length(), static_cast<long>(m.data.size()));
      ASSERT_EQ(all_of(s), m.data);
    }
    const bool in_place = s.fits_in_place();
    const ino_t before = [&] {
      struct stat st;
      ::stat(p.c_str(), &st);
      return st.st_ino;
    }();
    ASSERT_TRUE(s.commit());
    EXPECT_EQ(file_bytes(p), m.data);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino == before, in_place);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // The stream now reads the committed file.
    EXPECT_EQ(all_of(s), m.data);
  }
}

}  // namespace
}  // namespace audiary::scan
