// Reading a library-sized JSON text (100,000 objects of 16 members, about 50 MB) with the strict reader
// into records, against nlohmann's DOM parse of the same bytes; plus the writer on the same records.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace {

using namespace audiary::json;

// One library entry as the benchmark reads and writes it: eight members every object carries, six
// optional ones, then source and version.
struct Track {
  std::string id, name, rel_path, abs_path;
  std::uint64_t size = 0, last_modified = 0;
  std::string file_hash, acoust_id;
  std::optional<double> duration;
  std::optional<std::string> format;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::string> title, artist, album;
  std::string source;
  std::int32_t version = 0;
};

// The pointer-to-member template parameter lets one body serve each plain string member. On a read
// error the member is left as it was and the error is passed up.
template <std::string Track::*M>
Status text(Reader& r, Track& t) {
  auto v = r.string();
  if (!v) return std::unexpected(v.error());
  t.*M = std::move(*v);
  return {};
}
// Same pattern for the optional string members, assigning whatever optional optional_string
// yields.
template <std::optional<std::string> Track::*M>
Status optional_text(Reader& r, Track& t) {
  auto v = optional_string(r);
  if (!v) return std::unexpected(v.error());
  t.*M = std::move(*v);
  return {};
}
template <std::uint64_t Track::*M>
Status unsigned64(Reader& r, Track& t) {
  auto v = r.u64();
  if (!v) return std::unexpected(v.error());
  t.*M = *v;
  return {};
}
// Duration, bitrate and version each stand alone because only one member has that type.
Status duration(Reader& r, Track& t) {
  auto v = optional_f64(r);
  if (!v) return std::unexpected(v.error());
  t.duration = *v;
  return {};
}
Status bitrate(Reader& r, Track& t) {
  auto v = optional_u32(r);
  if (!v) return std::unexpected(v.error());
  t.bitrate = *v;
  return {};
}
Status version(Reader& r, Track& t) {
  auto v = r.i32();
  if (!v) return std::unexpected(v.error());
  t.version = *v;
  return {};
}

// The flag is true for exactly the members write_track always emits and false for the six it emits
// only when set. So every object in the document carries 10 to 16 members.
const std::array<Field<Track>, 16> kFields{{
    {"id", true, &text<&Track::id>},
    {"name", true, &text<&Track::name>},
    {"relPath", true, &text<&Track::rel_path>},
    {"absPath", true, &text<&Track::abs_path>},
    {"size", true, &unsigned64<&Track::size>},
    {"lastModified", true, &unsigned64<&Track::last_modified>},
    {"fileHash", true, &text<&Track::file_hash>},
    {"acoustId", true, &text<&Track::acoust_id>},
    {"duration", false, &duration},
    {"format", false, &optional_text<&Track::format>},
    {"bitrate", false, &bitrate},
    {"title", false, &optional_text<&Track::title>},
    {"artist", false, &optional_text<&Track::artist>},
    {"album", false, &optional_text<&Track::album>},
    {"source", true, &text<&Track::source>},
    {"version", true, &version},
}};

// Each digit is gen() % 16 into kHex, so the output is lowercase hex; ids get 32 digits, file
// hashes 64 and acoustic ids 16.
std::string hex(std::mt19937_64& gen, int digits) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kHex[gen() % 16];
  return s;
}

void write_track(Writer& w, const Track& t) {
  w.begin_object();
  w.key("id"); w.string(t.id);
  w.key("name"); w.string(t.name);
  w.key("relPath"); w.string(t.rel_path);
  w.key("absPath"); w.string(t.abs_path);
  w.key("size"); w.u64(t.size);
  w.key("lastModified"); w.u64(t.last_modified);
  w.key("fileHash"); w.string(t.file_hash);
  w.key("acoustId"); w.string(t.acoust_id);
  // An empty optional is left out of the object entirely, not written as null.
  if (t.duration) { w.key("duration"); w.f64(*t.duration); }
  if (t.format) { w.key("format"); w.string(*t.format); }
  // The u32 bitrate and the i32 version go through the 64-bit writers.
  if (t.bitrate) { w.key("bitrate"); w.u64(*t.bitrate); }
  if (t.title) { w.key("title"); w.string(*t.title); }
  if (t.artist) { w.key("artist"); w.string(*t.artist); }
  if (t.album) { w.key("album"); w.string(*t.album); }
  w.key("source"); w.string(t.source);
  w.key("version"); w.i64(t.version);
  w.end_object();
}

// Built once, on the first call, from a fixed seed of 42, so every run and every benchmark sees
// the same 100,000 records.
const std::vector<Track>& tracks() {
  static const std::vector<Track> all = [] {
    std::mt19937_64 gen(42);
    std::vector<Track> v;
    for (int i = 0; i < 100000; ++i) {
      Track t;
      // With 700 artists and 5000 albums, record 12345 lands in "Artist 445/专辑 Album 2345". The
      // CJK text, the quotes, and the backslash and tab in the title make the writer and reader
      // escape and unescape.
      const std::string folder = "Artist " + std::to_string(i % 700) + "/专辑 Album " + std::to_string(i % 5000);
      t.name = std::to_string(i) + " 歌曲 \"Song\".flac";
      t.rel_path = folder + "/" + t.name;
      t.abs_path = "/home/user/Music/Library/" + t.rel_path;
      t.id = hex(gen, 32);
      // Sizes fall in [10,000,000, 60,000,000), times in [1.6e12, 1.7e12), and durations in 0 to
      // about 601.8 seconds.
      t.size = 10'000'000 + gen() % 50'000'000;
      t.last_modified = 1'600'000'000'000 + gen() % 100'000'000'000;
      t.file_hash = hex(gen, 64);
      t.acoust_id = hex(gen, 16);
      t.duration = static_cast<double>(gen() % 600'000) / 997.0;
      t.format = "flac";
      t.bitrate = static_cast<std::uint32_t>(900 + gen() % 300);
      t.title = "Song title number " + std::to_string(i) + " \\ \t";
      t.artist = "Artist " + std::to_string(i % 700);
      t.album = "专辑 Album " + std::to_string(i % 5000);
      t.source = "scanned";
      t.version = 2;
      v.push_back(std::move(t));
    }
    return v;
  }();
  return all;
}

// The text every reader benchmark parses, made by the same Writer that BM_WriterRecords times, as
// one top-level array.
const std::string& document() {
  static const std::string text = [] {
    std::string out;
    Writer w(out);
    w.begin_array();
    for (const auto& t : tracks()) write_track(w, t);
    w.end_array();
    return out;
  }();
  return text;
}

// Serves a string to the Reader in chunks of the Reader's choosing. Its position is never reset,
// so each pass needs a new MemorySource.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) override {
    // Returns 0 once every byte has been handed out.
    const std::size_t n = std::min(capacity, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Each array element is read into a fresh Track against kFields and appended, so the vector grows
// without a reserve.
std::vector<Track> read_tracks(Reader& r) {
  std::vector<Track> out;
  auto s = read_sequence(r, [&](Reader& x) -> Status {
    Track t;
    if (auto st = read_record(x, t, "struct TrackV2", kFields); !st) return st;
    out.push_back(std::move(t));
    return {};
  });
  // A failed sequence or a failed finish aborts the process, so no timing ever stands for a
  // partial parse.
  if (!s || !r.finish()) std::abort();
  return out;
}

// The Reader is built over the whole string in memory. SetBytesProcessed turns the time into
// throughput, and the MB counter reports the document's size.
void BM_ReaderRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    Reader r(text);
    auto v = read_tracks(r);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReaderRecords)->Unit(benchmark::kMillisecond);

// Same work as BM_ReaderRecords, but the bytes arrive through the Source interface, so the gap
// between the two is the cost of streaming.
void BM_ReaderRecordsStreamed(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    MemorySource src(text);
    Reader r(src);
    auto v = read_tracks(r);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReaderRecordsStreamed)->Unit(benchmark::kMillisecond);

// Walks the whole document without building any record, which shows what the records themselves
// add.
void BM_ReaderSkip(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    Reader r(text);
    if (!r.skip()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReaderSkip)->Unit(benchmark::kMillisecond);

// Builds the generic value tree instead of records.
void BM_ParseValue(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = parse_value(text);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// ordered_json keeps members in insertion order rather than sorted.
void BM_NlohmannOrderedParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannOrderedParse)->Unit(benchmark::kMillisecond);

// A new string each iteration, so every pass grows its output from empty.
void BM_WriterRecords(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    Writer w(out);
    w.begin_array();
    for (const auto& t : tracks()) write_track(w, t);
    w.end_array();
    // The records are fixed, so this size is the same on every pass and the last one stands for
    // all.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriterRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
