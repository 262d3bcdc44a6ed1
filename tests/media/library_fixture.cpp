#include "media/library_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace audiary::media::testing {

std::string patterned_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

LibraryFixture::LibraryFixture() : dir_("audiary-media"), base_(stdfs::canonical(dir_.path())) {
  root_ = base_ / "Music";
  stdfs::create_directories(root_ / "Album");
  stdfs::create_directories(base_ / "outside");
  stdfs::create_directories(base_ / "Music2");
  write("a.mp3", patterned_bytes(kSongSize));
  write("Album/b c.flac", patterned_bytes(300));
  write("你好.ogg", patterned_bytes(50));
  write("empty.wav", "");
  write("song.lrc", "[00:01.00]la\n");
  std::ofstream(base_ / "outside" / "secret.mp3") << "secret";
  std::ofstream(base_ / "Music2" / "a.mp3") << "neighbour";
  if (::mkfifo((root_ / "pipe.mp3").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  stdfs::create_symlink(base_ / "outside" / "secret.mp3", root_ / "link.mp3");
  stdfs::create_symlink(root_ / "a.mp3", root_ / "Album" / "inner-link.mp3");
}

std::string LibraryFixture::content(std::string_view rel) const {
  std::ifstream in(root_ / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void LibraryFixture::write(std::string_view rel, std::string_view bytes) const {
  std::ofstream out(root_ / rel, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                            c == '\'' || c == '(' || c == ')';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string read_range(const host::FileRange& range) {
  std::string out(range.length, '\0');
  std::size_t got = 0;
  while (got < range.length) {
    const ssize_t n = ::pread(range.fd.get(), out.data() + got, range.length - got,
                              static_cast<off_t>(range.offset + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace audiary::media::testing
