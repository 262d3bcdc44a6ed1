#include "acoustid/cache_entries.hpp"

#include <tbb/parallel_pipeline.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/json/reader.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/text.hpp"

namespace audiary::acoustid::detail {

namespace {

// Small enough that a piece read into memory is still in the core's cache when it is parsed.
constexpr std::size_t kDefaultPieceBytes = std::size_t{256} << 10;
constexpr std::size_t kSearchBlock = 16 * 1024;
constexpr std::uint64_t kNoStop = std::numeric_limits<std::uint64_t>::max();

std::atomic<std::size_t> piece_bytes_setting{0};

std::size_t piece_bytes() {
  const std::size_t b = piece_bytes_setting.load(std::memory_order_relaxed);
  return b != 0 ? b : kDefaultPieceBytes;
}

// Up to `n` bytes at `offset`; fewer only at the end of the file.
std::expected<std::size_t, std::string> read_at(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::os_error_text(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// ---- The fast parse of one entry ------------------------------------------------------------------
//
// It accepts only what the strict reader accepts, with the same values: the object form with the
// known keys in any order, each once; strings without escapes; codes as plain integer literals of
// 32 bits; a duration that is a plain non-negative number. For anything else it answers Unsure and
// the strict reader reads the entry. The text ends in a NUL, so scans stop at its end unasked, and
// kPadding readable bytes follow it, so that runs of blanks are skipped eight bytes at a time and a
// separator is compared sixteen at a time.

constexpr std::size_t kPadding = 16;

enum class Fast { Ok, Unsure, More };

struct Scan {
  const char* p;
  const char* end;
  std::uint64_t lines = 0;
  const char* last_newline = nullptr;

  // White space, counting its line breaks (the only place a valid entry has them).
  void ws() {
    for (;;) {
      const char c = *p;
      if (c == ' ') {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t other = w ^ 0x2020202020202020ULL;
        p += other == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
      } else if (c == '\t' || c == '\r') {
        ++p;
      } else if (c == '\n') {
        ++lines;
        last_newline = p;
        ++p;
      } else {
        return;
      }
    }
  }
  // What a byte the parse did not expect means: the text ran out, or the strict reader must look.
  Fast stuck() const { return p >= end ? Fast::More : Fast::Unsure; }
};

// Length of the UTF-8 sequence at `p` by the reader's rules; 0 when it is not one, -1 when the text
// ends inside it.
int utf8_length(const char* p, const char* end) {
  const auto lead = text::utf8_lead(static_cast<unsigned char>(*p));
  if (!lead) return 0;
  const int len = lead->continuations;
  unsigned char lo = lead->lo, hi = lead->hi;
  if (end - p <= len) return -1;
  for (int k = 1; k <= len; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    if (c < lo || c > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return len + 1;
}

// A string at the opening quote, without escapes; its bytes between the quotes.
Fast fast_string(Scan& s, std::string_view& out) {
  if (*s.p != '"') return s.stuck();
  ++s.p;
  const char* begin = s.p;
  for (;;) {
    const auto c = static_cast<unsigned char>(*s.p);
    if (c == '"') {
      out = std::string_view(begin, static_cast<std::size_t>(s.p - begin));
      ++s.p;
      return Fast::Ok;
    }
    if (c < 0x80) {
      if (c < 0x20 || c == '\\') return s.stuck();
      ++s.p;
      continue;
    }
    const int n = utf8_length(s.p, s.end);
    if (n < 0) return Fast::More;
    if (n == 0) return Fast::Unsure;
    s.p += n;
  }
}

// The run of up to eight decimal digits at `p`, read eight bytes at once: its length, and in `value`
// the number it spells.
inline unsigned digit_run(const char* p, std::uint64_t& value) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kZeros = 0x3030303030303030ULL;
  // A byte is a digit when its high half is 3 both before and after adding 6. A carry out of a byte
  // that is no digit can only spoil bytes after it, which are not counted.
  const std::uint64_t other = ((w & kHigh) ^ kZeros) | (((w + 0x0606060606060606ULL) & kHigh) ^ kZeros);
  const unsigned n = other == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
  if (n == 0) return 0;
  // The digits moved to the high end, zero digits in front of them, then combined pairwise.
  std::uint64_t v = n == 8 ? w : w << (8 * (8 - n));
  v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  value = ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
  return n;
}

// The bytes between one code and the next exactly as the previous pair had them (the writer puts a
// comma, a line break and the same indent after every code but the last). After a code, the same
// bytes again can only be that separator, so most codes need no byte-by-byte scan of what follows.
class Separator {
 public:
  bool known() const { return length_ != 0; }

  // Learns the bytes [from, to), which the scan has just accepted as blanks, a comma and blanks.
  void learn(const char* from, const char* to) {
    const auto length = static_cast<std::size_t>(to - from);
    if (length > 16) return;
    char bytes[16] = {};
    std::memcpy(bytes, from, length);
    std::memcpy(word_, bytes, 16);
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t covered = std::min<std::size_t>(8, length > 8 * k ? length - 8 * k : 0);
      mask_[k] = covered == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * covered)) - 1;
    }
    length_ = static_cast<unsigned>(length);
    lines_ = 0;
    for (std::size_t k = 0; k < length; ++k) {
      if (from[k] == '\n') {
        ++lines_;
        last_newline_ = static_cast<unsigned>(k);
      }
    }
  }

  // Whether the separator is at `p` and a digit follows it.
  bool at(const char* p) const {
    std::uint64_t w[2];
    std::memcpy(w, p, 16);
    if ((((w[0] ^ word_[0]) & mask_[0]) | ((w[1] ^ word_[1]) & mask_[1])) != 0) return false;
    return is_digit(static_cast<unsigned char>(p[length_]));
  }
  std::size_t length() const { return length_; }

  // Counts the line breaks of `count` separators stepped over, the last of them at `last`.
  void count_lines(Scan& s, std::size_t count, const char* last) const {
    if (lines_ == 0 || count == 0) return;
    s.lines += count * lines_;
    s.last_newline = last + last_newline_;
  }

 private:
  std::uint64_t word_[2] = {0, 0};
  std::uint64_t mask_[2] = {0, 0};
  unsigned length_ = 0;
  unsigned lines_ = 0;
  unsigned last_newline_ = 0;
};

// The codes of one entry after another are cut from the parsing thread's heap in a row. Backing that
// room some hundred kilobytes at a time spares the first write to each of their pages a fault.
class CodeRoom {
 public:
  void take(std::size_t bytes) {
    if (bytes > left_) {
      memory::back_heap_room(kRoom);
      left_ = kRoom;
    }
    left_ -= std::min(left_, bytes + kBlockOverhead);
  }

 private:
  static constexpr std::size_t kRoom = std::size_t{768} << 10;
  static constexpr std::size_t kBlockOverhead = 16;
  std::size_t left_ = 0;
};

// `scratch` is only room to parse into, kept from entry to entry; the codes go to `out` at the end.
Fast fast_codes(Scan& s, std::vector<std::uint32_t>& scratch, CodeRoom* room, std::vector<std::uint32_t>& out) {
  if (*s.p != '[') return s.stuck();
  ++s.p;
  s.ws();
  if (*s.p == ']') {
    ++s.p;
    out.clear();
    return Fast::Ok;
  }
  if (scratch.size() < 4096) scratch.resize(4096);
  std::uint32_t* w = scratch.data();
  std::uint32_t* w_end = w + scratch.size();
  Separator separator;
  for (;;) {
    if (separator.known()) {
      // The usual run: codes of up to seven digits, each followed by the known separator. Anything
      // else leaves the code for the steps below.
      const char* p = s.p;
      const char* last = nullptr;
      std::size_t count = 0;
      const std::size_t length = separator.length();
      while (w != w_end) {
        std::uint64_t v;
        const unsigned n = digit_run(p, v);
        if (n == 0 || n == 8 || (n > 1 && *p == '0') || !separator.at(p + n)) break;
        *w++ = static_cast<std::uint32_t>(v);
        last = p + n;
        p = last + length;
        ++count;
      }
      separator.count_lines(s, count, last);
      s.p = p;
    }
    std::uint64_t v = 0;
    std::size_t n = digit_run(s.p, v);
    if (n > 1 && *s.p == '0') return Fast::Unsure;  // a leading zero
    s.p += n;
    if (n == 8) {
      while (is_digit(static_cast<unsigned char>(*s.p)) && n <= 10) {
        v = v * 10 + static_cast<unsigned char>(*s.p - '0');
        ++s.p;
        ++n;
      }
    }
    // Leading zeros, fractions, exponents, signs and numbers beyond 32 bits go to the strict reader.
    if (n == 0 || n > 10 || v > std::numeric_limits<std::uint32_t>::max()) return s.stuck();
    if (w == w_end) {
      const std::size_t used = scratch.size();
      scratch.resize(2 * used);
      w = scratch.data() + used;
      w_end = scratch.data() + scratch.size();
    }
    *w++ = static_cast<std::uint32_t>(v);
    // The separator starts with a blank or a comma, so the code ended here.
    if (separator.known() && separator.at(s.p)) {
      separator.count_lines(s, 1, s.p);
      s.p += separator.length();
      continue;
    }
    const char c = *s.p;
    if (is_digit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || s.p >= s.end)
      return s.stuck();
    const char* code_end = s.p;
    s.ws();
    if (*s.p == ',') {
      ++s.p;
      s.ws();
      if (*s.p == ']') return Fast::Unsure;
      if (!separator.known()) separator.learn(code_end, s.p);
      continue;
    }
    if (*s.p == ']') {
      ++s.p;
      const auto count = static_cast<std::size_t>(w - scratch.data());
      if (room != nullptr && count > out.capacity()) room->take(count * sizeof(std::uint32_t));
      out.assign(scratch.data(), w);
      return Fast::Ok;
    }
    return s.stuck();
  }
}

// A non-negative JSON number, read as the reader reads it into a double.
Fast fast_number(Scan& s, double& out) {
  const char* begin = s.p;
  if (*s.p == '0') {
    ++s.p;
  } else if (is_digit(static_cast<unsigned char>(*s.p))) {
    while (is_digit(static_cast<unsigned char>(*s.p))) ++s.p;
  } else {
    return s.stuck();
  }
  if (*s.p == '.') {
    ++s.p;
    if (!is_digit(static_cast<unsigned char>(*s.p))) return s.stuck();
    while (is_digit(static_cast<unsigned char>(*s.p))) ++s.p;
  }
  if (*s.p == 'e' || *s.p == 'E') {
    ++s.p;
    if (*s.p == '+' || *s.p == '-') ++s.p;
    if (!is_digit(static_cast<unsigned char>(*s.p))) return s.stuck();
    while (is_digit(static_cast<unsigned char>(*s.p))) ++s.p;
  }
  if (s.p >= s.end || is_digit(static_cast<unsigned char>(*s.p))) return s.stuck();
  const auto r = std::from_chars(begin, s.p, out);
  if (r.ec != std::errc() || r.ptr != s.p) return Fast::Unsure;
  return Fast::Ok;
}

Fast fast_entry_at(Scan& s, FingerprintData& out, std::vector<std::uint32_t>& scratch, CodeRoom* room) {
  if (*s.p != '{') return s.stuck();
  ++s.p;
  unsigned seen = 0;
  std::string_view text;
  for (;;) {
    s.ws();
    std::string_view key;
    if (Fast f = fast_string(s, key); f != Fast::Ok) return f;
    unsigned field;
    if (key == "abs_path") {
      field = 0;
    } else if (key == "acoust_id") {
      field = 1;
    } else if (key == "fingerprint") {
      field = 2;
    } else if (key == "duration") {
      field = 3;
    } else if (key == "file_hash") {
      field = 4;
    } else {
      return Fast::Unsure;
    }
    if (seen & (1u << field)) return Fast::Unsure;
    seen |= 1u << field;
    s.ws();
    if (*s.p != ':') return s.stuck();
    ++s.p;
    s.ws();
    Fast f = Fast::Ok;
    switch (field) {
      case 0:
        f = fast_string(s, text);
        if (f == Fast::Ok) out.abs_path.assign(text);
        break;
      case 1:
        f = fast_string(s, text);
        if (f == Fast::Ok) out.acoust_id.assign(text);
        break;
      case 2:
        f = fast_codes(s, scratch, room, out.fingerprint);
        break;
      case 3:
        f = fast_number(s, out.duration);
        break;
      case 4:
        if (*s.p == 'n') {
          if (s.end - s.p < 4) return Fast::More;
          if (std::memcmp(s.p, "null", 4) != 0) return Fast::Unsure;
          s.p += 4;
          out.file_hash.clear();
        } else {
          f = fast_string(s, text);
          if (f == Fast::Ok) out.file_hash.assign(text);
        }
        break;
      default:
        break;
    }
    if (f != Fast::Ok) return f;
    s.ws();
    if (*s.p == ',') {
      ++s.p;
      continue;
    }
    if (*s.p != '}') return s.stuck();
    ++s.p;
    // All four members the file has always had are required; file_hash is not.
    if ((seen & 0xF) != 0xF) return Fast::Unsure;
    if (!(seen & (1u << 4))) out.file_hash.clear();
    return Fast::Ok;
  }
}

// ---- Pieces -----------------------------------------------------------------------------------------

// Bytes [base, base + size) of the file in memory, then a NUL.
class Window {
 public:
  explicit Window(int fd) : fd_(fd) {}

  void reset(std::uint64_t base) {
    base_ = base;
    size_ = 0;
    eof_ = false;
  }
  const char* at(std::uint64_t offset) const { return buf_.get() + (offset - base_); }
  const char* end() const { return buf_.get() + size_; }
  std::uint64_t end_offset() const { return base_ + size_; }
  bool eof() const { return eof_; }

  // Forgets the bytes before `keep` and reads up to `want` more; false when none came (end of file).
  std::expected<bool, std::string> grow(std::uint64_t keep, std::size_t want) {
    const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep - base_, size_));
    if (drop > 0) {
      std::memmove(buf_.get(), buf_.get() + drop, size_ - drop);
      size_ -= drop;
      base_ += drop;
      std::memset(buf_.get() + size_, 0, 1 + kPadding);
    }
    if (eof_) return false;
    const std::size_t need = size_ + want + 1 + kPadding;
    if (need > buf_.size()) {
      memory::MappedRoom bigger(std::max(need, buf_.size() * 2));
      if (size_ > 0) std::memcpy(bigger.get(), buf_.get(), size_);
      buf_ = std::move(bigger);
    }
    auto n = read_at(fd_, buf_.get() + size_, want, base_ + size_);
    if (!n) return std::unexpected(std::move(n.error()));
    size_ += *n;
    std::memset(buf_.get() + size_, 0, 1 + kPadding);
    if (*n < want) eof_ = true;
    return *n > 0;
  }

 private:
  int fd_;
  // Mapped on its own: the room goes back to the system when the read ends, instead of staying in
  // the heap that the codes are cut from (and counting towards the check's peak memory).
  memory::MappedRoom buf_;
  std::size_t size_ = 0;
  std::uint64_t base_ = 0;
  bool eof_ = false;
};

// What one thread parses with; kept between pieces so that buffers are not faulted in anew.
struct Workspace {
  explicit Workspace(int fd) : window(fd) {}
  Window window;
  std::vector<std::uint32_t> scratch;
  CodeRoom room;
};

struct Piece {
  std::uint64_t start = 0;
  std::uint64_t stop = kNoStop;  // where the next piece starts
  bool first = false;            // starts just after the '['

  enum class End {
    Aligned,     // ended exactly at `stop`
    ArrayEnd,    // reached the ']'; `finish` is just after it
    Diverged,    // the last entry ran past `stop`: the next piece began inside it
    Failed,      // a byte the fast parse and the strict reader could not accept there
    Unreadable,  // `error`
  };
  End end = End::Failed;
  std::vector<FingerprintData> entries;
  // Per entry: its offset, the line breaks from `start` to it and the offset after the last of them
  // (0 when none; the '[' lies before every piece).
  struct Start {
    std::uint64_t offset;
    std::uint64_t lines;
    std::uint64_t line_start;
  };
  std::vector<Start> starts;
  std::uint64_t finish = 0;
  std::uint64_t lines = 0;       // line breaks in [start, finish)
  std::uint64_t line_start = 0;  // the offset after the last of them, 0 when none
  std::string error;
};

class PieceParser {
 public:
  PieceParser(Piece& piece, Workspace& ws) : piece_(piece), w_(ws.window), scratch_(ws.scratch), room_(ws.room) {}

  void run() {
    const std::size_t size = piece_bytes();
    w_.reset(piece_.start);
    const std::uint64_t span = piece_.stop == kNoStop ? size : piece_.stop - piece_.start;
    want_ = static_cast<std::size_t>(std::min<std::uint64_t>(span, 2 * static_cast<std::uint64_t>(size)));
    pos_ = piece_.start;
    if (!more(pos_)) return finish(Piece::End::Failed);
    if (piece_.first) {
      if (!skip_ws()) return finish(Piece::End::Failed);
      if (*w_.at(pos_) == ']') {
        ++pos_;
        return finish(Piece::End::ArrayEnd);
      }
    }
    for (;;) {
      if (pos_ >= piece_.stop)
        return finish(pos_ == piece_.stop ? Piece::End::Aligned : Piece::End::Diverged);
      piece_.starts.push_back({pos_, lines_, line_start_});
      if (!entry()) return finish(Piece::End::Failed);
      if (!skip_ws()) return finish(Piece::End::Failed);
      const char c = *w_.at(pos_);
      if (c == ']') {
        ++pos_;
        return finish(Piece::End::ArrayEnd);
      }
      if (c != ',') return finish(Piece::End::Failed);
      ++pos_;
      if (!skip_ws()) return finish(Piece::End::Failed);
      if (*w_.at(pos_) == ']') return finish(Piece::End::Failed);  // a trailing comma
    }
  }

 private:
  void finish(Piece::End end) {
    if (piece_.end == Piece::End::Unreadable) return;
    piece_.end = end;
    piece_.finish = pos_;
    piece_.lines = lines_;
    piece_.line_start = line_start_;
  }

  // Makes sure a byte is there at `offset`, keeping what lies from `keep` on; false at the end of
  // the file or on a read error (the piece then ends as Unreadable).
  bool more(std::uint64_t keep) {
    while (pos_ >= w_.end_offset()) {
      auto got = w_.grow(keep, want_);
      if (!got) {
        piece_.end = Piece::End::Unreadable;
        piece_.error = std::move(got.error());
        return false;
      }
      if (!*got) return false;
      want_ = std::min<std::size_t>(want_ * 2, std::size_t{64} << 20);
    }
    return true;
  }

  // White space up to the next byte, or up to `stop` (which opens an entry); false at the end.
  bool skip_ws() {
    for (;;) {
      if (pos_ == piece_.stop) return true;
      if (!more(pos_)) return false;
      const char c = *w_.at(pos_);
      if (c == '\n') {
        ++lines_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return true;
      }
      ++pos_;
    }
  }

  void count_lines(const char* from, const char* to) {
    for (const char* q = from; q < to; ++q) {
      if (*q == '\n') {
        ++lines_;
        line_start_ = pos_ + static_cast<std::uint64_t>(q - from) + 1;
      }
    }
  }

  // One entry at pos_: by the fast parse where it can, else by the strict reader; more of the file
  // is read while the entry runs past what is in memory.
  bool entry() {
    FingerprintData d;
    for (;;) {
      Scan s{w_.at(pos_), w_.end()};
      const Fast f = fast_entry_at(s, d, scratch_, &room_);
      if (f == Fast::Ok) {
        lines_ += s.lines;
        if (s.last_newline != nullptr)
          line_start_ = pos_ + static_cast<std::uint64_t>(s.last_newline - w_.at(pos_)) + 1;
        pos_ += static_cast<std::uint64_t>(s.p - w_.at(pos_));
        piece_.entries.push_back(std::move(d));
        return true;
      }
      if (f == Fast::More && !w_.eof()) {
        if (!grow_entry()) return false;
        continue;
      }
      break;
    }
    // The strict reader on the bytes in memory; a fault at their end may only mean more is needed.
    for (;;) {
      const char* begin = w_.at(pos_);
      const auto size = static_cast<std::size_t>(w_.end() - begin);
      json::Reader r(std::string_view(begin, size));
      auto read = read_fingerprint_data(r);
      if (read) {
        const char* after = begin + r.offset();
        count_lines(begin, after);
        pos_ += r.offset();
        read->fingerprint.shrink_to_fit();
        piece_.entries.push_back(std::move(*read));
        return true;
      }
      if (r.offset() < size || w_.eof()) return false;
      if (!grow_entry()) return false;
    }
  }

  bool grow_entry() {
    const std::uint64_t keep = pos_;
    const std::uint64_t at = pos_;
    pos_ = w_.end_offset();
    const bool ok = more(keep);
    pos_ = at;
    return ok || (piece_.end != Piece::End::Unreadable && w_.eof());
  }

  Piece& piece_;
  Window& w_;
  std::vector<std::uint32_t>& scratch_;
  CodeRoom& room_;
  std::size_t want_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t lines_ = 0;
  std::uint64_t line_start_ = 0;
};

// The first offset at or after `from` where a '{' or '[' opens a line (only white space between it
// and a line break at or after `from`); kNoStop when there is none before the end of the file.
// Only the opening bytes are looked for, so a block of codes is passed over at memchr's speed.
std::expected<std::uint64_t, std::string> find_stop(int fd, std::uint64_t from, char* block) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::uint64_t at = from;
  bool line_open = false;  // the block starts after a line break and white space only
  for (;;) {
    auto n = read_at(fd, block, kSearchBlock, at);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return kNoStop;
    const char* end = block + *n;
    auto next = [&](const char* at_or_after, char c) {
      const void* hit = std::memchr(at_or_after, c, static_cast<std::size_t>(end - at_or_after));
      return hit == nullptr ? end : static_cast<const char*>(hit);
    };
    const char* brace = next(block, '{');
    const char* bracket = next(block, '[');
    for (;;) {
      const char* q = std::min(brace, bracket);
      if (q == end) break;
      const char* b = q;
      while (b > block && blank(b[-1])) --b;
      if (b == block ? line_open : b[-1] == '\n') return at + static_cast<std::uint64_t>(q - block);
      if (q == brace) {
        brace = next(q + 1, '{');
      } else {
        bracket = next(q + 1, '[');
      }
    }
    const char* b = end;
    while (b > block && blank(b[-1])) --b;
    line_open = b == block ? line_open : b[-1] == '\n';
    at += *n;
  }
}

// Puts the pieces together in file order and hands their entries out. The last good entry is held
// back until the next one is known good, so that a fault can hand reading back to the strict reader
// at an entry it has not yet seen delivered.
class Assembly {
 public:
  Assembly(TextPosition open, const std::function<void(FingerprintData&)>& deliver,
           std::atomic<bool>& finished)
      : deliver_(deliver),
        finished_(finished),
        lines_(open.line - 1),
        line_start_(open.offset - open.column) {}

  void take(Piece& piece) {
    if (finished_.load(std::memory_order_relaxed)) return;
    if (piece.end == Piece::End::Unreadable) {
      result_.kind = ParallelRead::Kind::Unreadable;
      result_.error = std::move(piece.error);
      return end();
    }
    for (std::size_t i = 0; i < piece.entries.size(); ++i) {
      const auto& s = piece.starts[i];
      TextPosition at{s.offset, static_cast<std::size_t>(lines_ + s.lines + 1),
                      static_cast<std::size_t>(s.offset - (s.line_start != 0 ? s.line_start : line_start_))};
      if (pending_) deliver_(*pending_);
      pending_ = std::move(piece.entries[i]);
      pending_at_ = at;
    }
    switch (piece.end) {
      case Piece::End::Aligned:
      case Piece::End::ArrayEnd:
        lines_ += piece.lines;
        if (piece.line_start != 0) line_start_ = piece.line_start;
        if (piece.end == Piece::End::Aligned) return;
        if (pending_) deliver_(*pending_);
        pending_.reset();
        result_.kind = ParallelRead::Kind::Done;
        result_.next = {piece.finish, static_cast<std::size_t>(lines_ + 1),
                        static_cast<std::size_t>(piece.finish - line_start_)};
        return end();
      default:
        hand_back();
        return end();
    }
  }

  // The pieces ran out before the array ended (they always end it, or fail, unless stopped early).
  ParallelRead result() {
    if (!finished_.load()) hand_back();
    return std::move(result_);
  }

 private:
  void hand_back() {
    if (pending_) {
      result_.kind = ParallelRead::Kind::Resume;
      result_.next = pending_at_;
    } else {
      result_.kind = ParallelRead::Kind::ResumeAtOpen;
    }
  }
  void end() { finished_.store(true); }

  const std::function<void(FingerprintData&)>& deliver_;
  std::atomic<bool>& finished_;
  std::uint64_t lines_;       // line breaks before the next piece
  std::uint64_t line_start_;  // the offset after the last of them
  std::optional<FingerprintData> pending_;
  TextPosition pending_at_;
  ParallelRead result_;
};

}  // namespace

std::size_t fast_entry(std::string_view text, FingerprintData& out) {
  std::vector<char> copy(text.size() + 1 + kPadding, '\0');
  std::memcpy(copy.data(), text.data(), text.size());
  std::vector<std::uint32_t> scratch;
  Scan s{copy.data(), copy.data() + text.size()};
  if (fast_entry_at(s, out, scratch, nullptr) != Fast::Ok) return 0;
  return static_cast<std::size_t>(s.p - copy.data());
}

ParallelRead read_entries_in_parallel(int fd, TextPosition open,
                                      const std::function<void(FingerprintData&)>& deliver) {
  std::atomic<bool> finished{false};
  Assembly assembly(open, deliver, finished);

  std::mutex spaces_mutex;
  std::vector<std::unique_ptr<Workspace>> spaces;
  auto borrow = [&]() -> std::unique_ptr<Workspace> {
    std::lock_guard<std::mutex> l(spaces_mutex);
    if (spaces.empty()) return std::make_unique<Workspace>(fd);
    auto w = std::move(spaces.back());
    spaces.pop_back();
    return w;
  };
  auto give_back = [&](std::unique_ptr<Workspace> w) {
    std::lock_guard<std::mutex> l(spaces_mutex);
    spaces.push_back(std::move(w));
  };

  const std::size_t size = piece_bytes();
  auto block = std::make_unique_for_overwrite<char[]>(kSearchBlock);
  std::uint64_t next_start = open.offset + 1;
  bool first = true;
  std::string search_error;

  auto produce = [&](tbb::flow_control& fc) -> Piece* {
    if (next_start == kNoStop || finished.load(std::memory_order_relaxed) || !search_error.empty()) {
      fc.stop();
      return nullptr;
    }
    auto piece = std::make_unique<Piece>();
    piece->start = next_start;
    piece->first = first;
    first = false;
    auto stop = find_stop(fd, next_start + size, block.get());
    if (!stop) {
      piece->end = Piece::End::Unreadable;
      piece->error = std::move(stop.error());
      search_error = piece->error;
      piece->stop = piece->start;  // parsed as nothing
    } else {
      piece->stop = *stop;
    }
    next_start = piece->stop;
    return piece.release();
  };
  auto parse = [&](Piece* piece) -> Piece* {
    if (piece->end == Piece::End::Unreadable || finished.load(std::memory_order_relaxed)) return piece;
    auto space = borrow();
    try {
      PieceParser(*piece, *space).run();
    } catch (...) {
      // Out of memory, most likely: the strict reader takes over from the last good entry.
      piece->entries.clear();
      piece->starts.clear();
      piece->end = Piece::End::Failed;
    }
    give_back(std::move(space));
    return piece;
  };
  auto put_together = [&](Piece* piece) {
    std::unique_ptr<Piece> owned(piece);
    assembly.take(*owned);
  };

  const std::size_t tokens = 2 * pool::thread_count();
  pool::arena().execute([&] {
    tbb::parallel_pipeline(
        tokens, tbb::make_filter<void, Piece*>(tbb::filter_mode::serial_in_order, produce) &
                    tbb::make_filter<Piece*, Piece*>(tbb::filter_mode::parallel, parse) &
                    tbb::make_filter<Piece*, void>(tbb::filter_mode::serial_in_order, put_together));
  });
  return assembly.result();
}

namespace cache_testing {
void set_piece_bytes(std::size_t bytes) { piece_bytes_setting.store(bytes, std::memory_order_relaxed); }
}  // namespace cache_testing

}  // namespace audiary::acoustid::detail
