/*
 * Reads and writes a library's fingerprint cache as streamed JSON. read_file opens the file below
 * the root without following links and wraps its descriptor in FdSource. read_cache_into then
 * reads the header record through kCacheFields, and the fingerprints array goes through
 * read_entries. From a file, read_entries hands the array to detail::read_entries_in_parallel and
 * falls back to reading entries one by one with read_fingerprint_data. CacheTarget is the state
 * those readers share: it collects or forwards each entry and counts them. save_fingerprint_cache
 * takes the path lock, reads the whole file, merges by abs_path and writes through
 * write_fingerprint_cache into an AtomicWriter.
 */
#include "acoustid/fingerprint_cache.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "acoustid/cache_entries.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace audiary::acoustid {

namespace {

constexpr std::string_view kCacheName = "struct FingerprintCache";
constexpr std::string_view kDataName = "struct FingerprintData";

// Any element that is not an unsigned 32-bit number fails the whole list.
json::Status read_codes(json::Reader& r, std::vector<std::uint32_t>& out) {
  return json::read_list(r, out, [](json::Reader& r) { return r.u32(); });
}

// Turns a reader result into a status and calls the setter only on success, so the target member
// is left untouched when a value fails to read.
template <class T, class F>
json::Status assign(json::Result<T> v, F&& set) {
  if (!v) return std::unexpected(v.error());
  set(std::move(*v));
  return {};
}

json::Status read_abs_path(json::Reader& r, FingerprintData& d) {
  return assign(r.string(), [&](std::string s) { d.abs_path = std::move(s); });
}
json::Status read_acoust_id(json::Reader& r, FingerprintData& d) {
  return assign(r.string(), [&](std::string s) { d.acoust_id = std::move(s); });
}
json::Status read_fingerprint(json::Reader& r, FingerprintData& d) { return read_codes(r, d.fingerprint); }
json::Status read_duration(json::Reader& r, FingerprintData& d) {
  return assign(r.f64(), [&](double v) { d.duration = v; });
}
json::Status read_file_hash(json::Reader& r, FingerprintData& d) {
  // A file_hash that reads as no string becomes the empty string, which FingerprintData uses for
  // an unknown hash.
  return assign(json::optional_string(r), [&](std::optional<std::string> s) { d.file_hash = s.value_or(""); });
}

// The object form knows file_hash; the array form is the four members the file has always had.
constexpr std::array<json::Field<FingerprintData>, 5> kDataObjectFields{{
    {"abs_path", true, read_abs_path},
    {"acoust_id", true, read_acoust_id},
    {"fingerprint", true, read_fingerprint},
    {"duration", true, read_duration},
    {"file_hash", false, read_file_hash},
}};
// Positional form: the four members in this order, so an entry read this way always keeps an empty
// file_hash.
constexpr std::array<json::Field<FingerprintData>, 4> kDataArrayFields{{
    {"abs_path", true, read_abs_path},
    {"acoust_id", true, read_acoust_id},
    {"fingerprint", true, read_fingerprint},
    {"duration", true, read_duration},
}};

using EntrySink = std::function<void(FingerprintData&)>;

// Declared ahead because CacheTarget holds a pointer to it.
class FdSource;

// The cache being read: its header, and its entries either collected or handed one by one to a sink.
struct CacheTarget {
  FingerprintCache* cache;
  const EntrySink* sink;  // null: collect into cache->fingerprints
  // Counts every entry taken, whether collected or passed to the sink; read_file reports it as the
  // number read.
  std::size_t count = 0;
  FdSource* file = nullptr;  // set when the reader streams a file: its entries are read in parallel

  // The count rises before the hand-over. When collecting, the entry is moved into the vector;
  // with a sink, the sink may move from it, so the caller must not use `d` afterwards.
  void take(FingerprintData& d) {
    ++count;
    if (sink != nullptr) {
      (*sink)(d);
    } else {
      cache->fingerprints.push_back(std::move(d));
    }
  }
};

// Streams the file to the reader and remembers a read error, so that a file that cannot be read is
// told apart from one whose content is bad.
class FdSource final : public json::Source {
 public:
  // Borrows the descriptor; the OpenFile in read_file owns it and outlives this object.
  explicit FdSource(int fd) : fd_(fd) {}
  // Retries reads cut short by a signal, and 0 means end of input. On a failure the text is kept
  // in `error` as well as returned, because the reader may report it only as a content error.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, capacity);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      error = fs::os_error_text(errno);
      return std::unexpected(error);
    }
  }
  // Goes on at `offset` (the reader is told by its owner).
  bool seek(std::uint64_t offset) {
    // Moves only the descriptor's offset; the caller sets the reader's own position with
    // resume_at. A failure is kept in `error`, so read_file reports the file as unreadable.
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
    error = fs::os_error_text(errno);
    return false;
  }
  int fd() const { return fd_; }
  // Empty while no read or seek has failed; read_file checks it before the parse status.
  std::string error;

 private:
  int fd_;
};

json::Status read_version(json::Reader& r, CacheTarget& c) {
  return assign(r.u32(), [&](std::uint32_t v) { c.cache->version = v; });
}
json::Status read_last_updated(json::Reader& r, CacheTarget& c) {
  return assign(r.u64(), [&](std::uint64_t v) { c.cache->last_updated = v; });
}
// The entries after the array's '[', one by one.
json::Status read_entries_on(json::Reader& r, CacheTarget& c) {
  // Reads until next_element answers false at the closing ']'. The first bad entry stops the loop,
  // and entries already taken stay with the collector or sink.
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto d = read_fingerprint_data(r);
    if (!d) return std::unexpected(std::move(d.error()));
    c.take(*d);
  }
}

// From a file the array is read in pieces in parallel; where those meet anything but well-formed
// entries, the reader reads on by itself from the last good one, so faults read as they always have.
json::Status read_entries(json::Reader& r, CacheTarget& c) {
  // The parallel path is used only when streaming a file and the next value really is an array.
  // Anything else goes to begin_array below, which reports the reader's usual error.
  if (c.file != nullptr) {
    auto kind = r.peek();
    if (kind && *kind == json::Kind::Array) {
      // The error value is built only to learn the reader's current line and column; together with
      // the offset they mark where the '[' starts.
      const json::Error here = r.error("");
      const detail::TextPosition open{r.offset(), here.line, here.column};
      auto read = detail::read_entries_in_parallel(c.file->fd(), open, [&](FingerprintData& d) { c.take(d); });
      using Kind = detail::ParallelRead::Kind;
      // The failure is copied into the source's error so that read_file classifies the file as
      // unreadable, not as malformed.
      if (read.kind == Kind::Unreadable) {
        c.file->error = read.error;
        return std::unexpected(r.error(std::move(read.error)));
      }
      // The whole array was consumed in pieces. The descriptor and the reader both move to just
      // past it, so the record reader goes on with what follows the ']'.
      if (read.kind == Kind::Done) {
        if (!c.file->seek(read.next.offset)) return std::unexpected(r.error(c.file->error));
        r.resume_at(read.next.offset, read.next.line, read.next.column);
        return {};
      }
      // Otherwise the reader opens the array itself. On Resume it jumps to the position the
      // parallel read gives and reads the rest entry by entry, so a fault there gets the
      // sequential reader's own message. With any other kind it reads on from the '['.
      if (auto s = r.begin_array(); !s) return s;
      if (read.kind == Kind::Resume) {
        if (!c.file->seek(read.next.offset)) return std::unexpected(r.error(c.file->error));
        r.resume_at(read.next.offset, read.next.line, read.next.column);
      }
      return read_entries_on(r, c);
    }
  }
  if (auto s = r.begin_array(); !s) return s;
  return read_entries_on(r, c);
}

constexpr std::array<json::Field<CacheTarget>, 3> kCacheFields{{
    {"version", true, read_version},
    {"last_updated", true, read_last_updated},
    {"fingerprints", true, read_entries},
}};

json::Status read_cache_into(json::Reader& r, CacheTarget& target) {
  target.cache->version = 0;
  return json::read_record(r, target, kCacheName, kCacheFields);
}

// Missing is only a file that does not exist; Unreadable covers other open failures and read or
// seek errors; Unparsable covers faults in the content.
enum class Outcome { Missing, Unreadable, Unparsable, Read };

struct ReadResult {
  Outcome outcome = Outcome::Missing;
  std::string error;
  FingerprintCache cache;
  std::size_t count = 0;  // entries read
};

// Reads the whole file of the library at `root`; with a sink, entries go to it as they are read
// instead of into `cache`.
ReadResult read_file(const std::filesystem::path& root, const EntrySink* sink = nullptr) {
  // count stays 0 and cache stays empty unless the outcome is Read.
  ReadResult out;
  // Read as it is written, never through a link below the root.
  auto file =
      fs::open_regular_under(root, std::filesystem::path("_data") / fingerprint_cache_path(root).filename());
  if (!file) {
    // Only a file that is not there at all starts a fresh cache; anything else in the way is an error.
    out.outcome = file.error().err == ENOENT ? Outcome::Missing : Outcome::Unreadable;
    out.error = std::move(file.error().text);
    return out;
  }
  // The reader pulls bytes through this source, so it must stay alive while `file` holds the
  // descriptor open.
  FdSource source(file->fd.get());
  json::Reader reader(source);
  CacheTarget target{&out.cache, sink};
  target.file = &source;
  json::Status done = read_cache_into(reader, target);
  // finish is asked only after the record read well, so the first fault found is the one kept.
  if (done) done = reader.finish();
  // A read error is checked before the parse status: the reader sees a failed read as some content
  // error, and this order reports the system's text and the Unreadable outcome instead.
  if (!source.error.empty()) {
    out.outcome = Outcome::Unreadable;
    out.error = std::move(source.error);
    return out;
  }
  if (!done) {
    out.outcome = Outcome::Unparsable;
    out.error = done.error().text();
    return out;
  }
  out.outcome = Outcome::Read;
  out.count = target.count;
  return out;
}

// A wall clock set before the epoch gives a negative time, which is clamped to 0 because
// last_updated is unsigned.
std::uint64_t now_ms() {
  const std::int64_t ms = clock::now_epoch_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

// The next value's kind picks the form: an array is read by position with four members, anything
// else as an object. A value of neither form fails inside read_record.
json::Result<FingerprintData> read_fingerprint_data(json::Reader& r) {
  FingerprintData d;
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  json::Status s = *kind == json::Kind::Array ? json::read_record(r, d, kDataName, kDataArrayFields)
                                              : json::read_record(r, d, kDataName, kDataObjectFields);
  if (!s) return std::unexpected(s.error());
  return d;
}

// Without a file in the target, entries are read sequentially and collected into the returned
// cache.
json::Result<FingerprintCache> read_fingerprint_cache(json::Reader& r) {
  FingerprintCache c;
  CacheTarget target{&c, nullptr};
  if (auto s = read_cache_into(r, target); !s) return std::unexpected(s.error());
  return c;
}

std::expected<void, std::string> write_fingerprint_cache(
    const FingerprintCache& cache, const std::function<std::expected<void, std::string>(std::string_view)>& out) {
  // Text is passed to `out` once the buffer holds 64 KiB; the extra 4 KiB reserved gives room for
  // the value that crosses that mark.
  constexpr std::size_t kChunk = 1 << 16;
  std::string buf;
  buf.reserve(kChunk + 4096);
  json::Writer w(buf, 2);
  // Reports the writer's own error first. flush(false) passes text on only once the chunk size is
  // reached, while flush(true) passes whatever is left. The buffer is cleared even when `out`
  // fails, and that failure is returned.
  auto flush = [&](bool always) -> std::expected<void, std::string> {
    if (!w.ok()) return std::unexpected(w.error());
    if (buf.empty() || (!always && buf.size() < kChunk)) return {};
    auto r = out(buf);
    buf.clear();
    return r;
  };
  w.begin_object();
  w.key("version");
  w.u64(cache.version);
  w.key("last_updated");
  w.u64(cache.last_updated);
  w.key("fingerprints");
  w.begin_array();
  for (const auto& e : cache.fingerprints) {
    w.begin_object();
    w.key("abs_path");
    w.string(e.abs_path);
    w.key("acoust_id");
    w.string(e.acoust_id);
    w.key("fingerprint");
    w.begin_array();
    // The size is checked inside the code loop as well, because one entry with many codes could
    // otherwise grow the buffer well past a chunk.
    for (std::uint32_t code : e.fingerprint) {
      w.u64(code);
      if (buf.size() >= kChunk) {
        if (auto r = flush(false); !r) return r;
      }
    }
    w.end_array();
    w.key("duration");
    w.f64(e.duration);
    w.key("file_hash");
    w.string(e.file_hash);
    w.end_object();
    // One check per entry keeps the buffer near one chunk whatever the number of entries.
    if (auto r = flush(false); !r) return r;
  }
  w.end_array();
  w.end_object();
  // Hands out the closing brackets and anything below a chunk, and reports a writer error from the
  // last entry.
  return flush(true);
}

std::filesystem::path fingerprint_cache_path(const std::filesystem::path& library_root) {
  return library_root / "_data" / "fingerprints.json";
}

std::expected<std::size_t, std::string> for_each_fingerprint_entry(
    const std::filesystem::path& library_root, const std::function<void(FingerprintData&)>& fn) {
  // Passing the callback sends each entry to it instead of into read.cache, so only the entries
  // being parsed are held.
  auto read = read_file(library_root, &fn);
  if (read.outcome != Outcome::Read) return std::unexpected(std::move(read.error));
  return read.count;
}

FingerprintMap load_fingerprint_cache(const std::filesystem::path& library_root) {
  FingerprintMap map;
  auto read = for_each_fingerprint_entry(library_root, [&](FingerprintData& e) {
    // The key is copied first because moving `e` into the map moves its abs_path too.
    // insert_or_assign lets a later entry for the same path replace an earlier one.
    std::string key = e.abs_path;
    map.insert_or_assign(std::move(key), std::move(e));
  });
  // On any failure the entries already inserted are dropped with the map.
  if (!read) return {};
  std::fputs(fmt::format("已加载 {} 个声纹指纹数据\n", map.size()).c_str(), stdout);
  return map;
}

std::expected<std::size_t, std::string> save_fingerprint_cache(const std::filesystem::path& library_root,
                                                               std::span<const FingerprintData> entries) {
  // Returns before taking the lock or touching the file.
  if (entries.empty()) return 0;
  const auto path = fingerprint_cache_path(library_root);
  // The lock is held for the rest of the call, across the read, the merge, the write and the
  // commit. It orders saves within this process only.
  auto lock = fs::lock_path(path);

  // Without a sink, every entry of the existing file is collected into read.cache.
  auto read = read_file(library_root);
  FingerprintCache cache;
  switch (read.outcome) {
    case Outcome::Read:
      cache = std::move(read.cache);
      break;
    // A fresh cache keeps FingerprintCache's default version of 1.
    case Outcome::Missing:
      break;
    case Outcome::Unreadable:
      // Starting afresh here would throw away every fingerprint the file holds.
      return std::unexpected("read fingerprint cache failed: " + read.error);
    case Outcome::Unparsable: {
      // The bad file is renamed before anything is written, so the new file never overwrites it;
      // if the rename fails, the save fails too.
      auto aside = fs::move_aside_corrupt(path);
      if (!aside) return std::unexpected("move aside unparsable fingerprint cache failed: " + aside.error());
      std::fputs(
          fmt::format("[ERROR] 声纹指纹缓存无法解析 ({})，已移至 {}\n", read.error, text::escape_control_chars(aside->native())).c_str(),
          stderr);
      break;
    }
  }

  // Maps each abs_path to its position. If the file lists a path twice, insert_or_assign leaves
  // the index at the later copy, so an update replaces that copy and the earlier one stays.
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(cache.fingerprints.size() + entries.size());
  for (std::size_t i = 0; i < cache.fingerprints.size(); ++i) index.insert_or_assign(cache.fingerprints[i].abs_path, i);
  std::size_t appended = 0;
  // Duplicates within `entries` find the position the first one was given. Example: the file holds
  // A and entries are [B, A, B]; B is appended at 1, A replaces position 0, the second B replaces
  // position 1, and appended is 1.
  for (const auto& e : entries) {
    auto it = index.find(e.abs_path);
    if (it != index.end()) {
      cache.fingerprints[it->second] = e;
    } else {
      index.emplace(e.abs_path, cache.fingerprints.size());
      cache.fingerprints.push_back(e);
      ++appended;
    }
  }
  // Only the timestamp changes; an existing file's version is carried over.
  cache.last_updated = now_ms();

  // The text goes to a temporary file in _data, and only the commit's rename replaces
  // fingerprints.json. If anything fails first, the writer's destructor removes the temporary and
  // the old file stays.
  auto writer = fs::AtomicWriter::create_under(library_root, std::filesystem::path("_data") / path.filename());
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto written = write_fingerprint_cache(cache, [&](std::string_view chunk) { return writer->write(chunk); });
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto c = writer->commit(); !c) return std::unexpected(std::move(c.error()));

  std::fputs(fmt::format("已保存 {} 个新声纹指纹到 {}，总计 {} 个\n", appended, text::escape_control_chars(path.native()),
                         cache.fingerprints.size())
                 .c_str(),
             stdout);
  // Counts only paths new to the file; replaced entries are not counted.
  return appended;
}

}  // namespace audiary::acoustid
