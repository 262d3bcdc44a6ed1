/*
 * Implements the TrackV2 record's copies, compact JSON writer, value form, strict reader and debug
 * text, plus the compact append helpers that the cache writers share. Four member lists must stay
 * in the same order: kTrackFields (which fixes the array form and track_v2_field_index),
 * write_track_v2_json, track_v2_to_value and the debug text. None of these iterates the struct. A
 * field added to TrackV2 therefore needs each of them, clone_track_record and
 * estimated_track_json_length updated by hand.
 */
#include "library_records/track.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "common/json/writer.hpp"

namespace audiary::records {

namespace compact {

void append_u64(std::string& out, std::uint64_t v) {
  // 24 bytes hold any 64-bit value: at most 20 digits unsigned, or 19 digits and a sign signed.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  // With this buffer to_chars cannot run out of room, so res.ptr marks the end of the digits.
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

bool append_text(std::string& out, std::string_view s) { return json::append_json_string(out, s); }

bool append_optional_text(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    // None is written as the literal null, never as an absent member.
    out += "null";
    return true;
  }
  return json::append_json_string(out, *s);
}

}  // namespace compact

namespace {

using json::Field;
using json::Reader;
using json::Status;

Status read_duration(Reader& r, TrackV2& t) {
  auto v = json::optional_f64(r);
  if (!v) return std::unexpected(std::move(v.error()));
  // The reader's result, value or none, replaces the field.
  t.duration = *v;
  return {};
}

Status read_bitrate(Reader& r, TrackV2& t) {
  auto v = json::optional_u32(r);
  if (!v) return std::unexpected(std::move(v.error()));
  t.bitrate = *v;
  return {};
}

// JSON member order; the array form follows it too.
const std::array<Field<TrackV2>, 16> kTrackFields{{
    {"id", true, &fields::text<TrackV2, &TrackV2::id>},
    {"name", true, &fields::text<TrackV2, &TrackV2::name>},
    {"relPath", true, &fields::text<TrackV2, &TrackV2::rel_path>},
    {"absPath", true, &fields::text<TrackV2, &TrackV2::abs_path>},
    {"size", true, &fields::u64<TrackV2, &TrackV2::size>},
    {"lastModified", true, &fields::u64<TrackV2, &TrackV2::last_modified>},
    {"fileHash", true, &fields::text<TrackV2, &TrackV2::file_hash>},
    {"acoustId", true, &fields::text<TrackV2, &TrackV2::acoust_id>},
    {"duration", false, &read_duration},
    {"format", false, &fields::optional_text<TrackV2, &TrackV2::format>},
    {"bitrate", false, &read_bitrate},
    {"title", false, &fields::optional_text<TrackV2, &TrackV2::title>},
    {"artist", false, &fields::optional_text<TrackV2, &TrackV2::artist>},
    {"album", false, &fields::optional_text<TrackV2, &TrackV2::album>},
    {"source", true, &fields::text<TrackV2, &TrackV2::source>},
    {"version", true, &fields::i32<TrackV2, &TrackV2::version>},
}};

// The key literal carries its own leading brace or comma, so the caller picks it by the member's
// position in the record.
bool append_member(std::string& out, std::string_view key_with_quotes_and_colon, std::string_view s) {
  out += key_with_quotes_and_colon;
  return compact::append_text(out, s);
}

}  // namespace

TrackV2 clone_track(const TrackV2& t) {
  TrackV2 c = clone_track_record(t);
  // Only the in-memory fingerprint separates the two copies; every other field comes from
  // clone_track_record.
  c.fingerprint = t.fingerprint;
  return c;
}

TrackV2 clone_track_record(const TrackV2& t) {
  // Each field is copied by name; a field added to TrackV2 is not picked up here until it is
  // listed.
  TrackV2 c;
  c.id = t.id;
  c.name = t.name;
  c.rel_path = t.rel_path;
  c.abs_path = t.abs_path;
  c.size = t.size;
  c.last_modified = t.last_modified;
  c.file_hash = t.file_hash;
  c.acoust_id = t.acoust_id;
  c.duration = t.duration;
  c.format = t.format;
  c.bitrate = t.bitrate;
  c.title = t.title;
  c.artist = t.artist;
  c.album = t.album;
  c.source = t.source;
  c.version = t.version;
  return c;
}

std::expected<void, std::string> write_track_v2_json(const TrackV2& t, std::string& out) {
  const std::size_t start = out.size();
  // Once ok turns false, the && chain skips every later append, so nothing follows the first bad
  // text.
  bool ok = append_member(out, "{\"id\":", t.id);
  ok = ok && append_member(out, ",\"name\":", t.name);
  ok = ok && append_member(out, ",\"relPath\":", t.rel_path);
  ok = ok && append_member(out, ",\"absPath\":", t.abs_path);
  if (ok) {
    out += ",\"size\":";
    compact::append_u64(out, t.size);
    out += ",\"lastModified\":";
    compact::append_u64(out, t.last_modified);
  }
  ok = ok && append_member(out, ",\"fileHash\":", t.file_hash);
  ok = ok && append_member(out, ",\"acoustId\":", t.acoust_id);
  // A duration of none writes no member; json::append_json_double decides how a present value is
  // spelled.
  if (ok && t.duration) {
    out += ",\"duration\":";
    json::append_json_double(out, *t.duration);
  }
  if (ok && t.format) ok = append_member(out, ",\"format\":", *t.format);
  if (ok && t.bitrate) {
    out += ",\"bitrate\":";
    compact::append_u64(out, *t.bitrate);
  }
  if (ok && t.title) ok = append_member(out, ",\"title\":", *t.title);
  if (ok && t.artist) ok = append_member(out, ",\"artist\":", *t.artist);
  if (ok && t.album) ok = append_member(out, ",\"album\":", *t.album);
  ok = ok && append_member(out, ",\"source\":", t.source);
  // Truncation drops only what this call appended; whatever `out` held before `start` stays.
  if (!ok) {
    out.resize(start);
    return std::unexpected(std::string(compact::kInvalidUtf8));
  }
  // Written after the check because a number cannot fail.
  out += ",\"version\":";
  compact::append_i64(out, t.version);
  out += '}';
  return {};
}

json::Value track_v2_to_value(const TrackV2& t) {
  json::Value v = json::Value::object();
  v["id"] = t.id;
  v["name"] = t.name;
  v["relPath"] = t.rel_path;
  v["absPath"] = t.abs_path;
  v["size"] = t.size;
  v["lastModified"] = t.last_modified;
  v["fileHash"] = t.file_hash;
  v["acoustId"] = t.acoust_id;
  // A present but non-finite duration becomes null rather than an absent member.
  if (t.duration) {
    // A value that is not finite has no JSON number form.
    if (std::isfinite(*t.duration)) {
      v["duration"] = *t.duration;
    } else {
      v["duration"] = nullptr;
    }
  }
  if (t.format) v["format"] = *t.format;
  if (t.bitrate) v["bitrate"] = *t.bitrate;
  if (t.title) v["title"] = *t.title;
  if (t.artist) v["artist"] = *t.artist;
  if (t.album) v["album"] = *t.album;
  v["source"] = t.source;
  v["version"] = t.version;
  return v;
}

json::Result<TrackV2> track_v2_from_json(json::Reader& r) {
  TrackV2 t;
  if (auto s = json::read_record(r, t, "struct TrackV2", kTrackFields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return t;
}

// fingerprint has no entry in the table, so it never gets an index.
std::optional<std::size_t> track_v2_field_index(std::string_view key) {
  for (std::size_t i = 0; i < kTrackFields.size(); ++i) {
    if (kTrackFields[i].key == key) return i;
  }
  return std::nullopt;
}

namespace {

void debug_text(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Only the quote and the backslash are escaped; control characters and other bytes pass
    // through raw.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

template <class T, class F>
void debug_optional(std::string& out, const std::optional<T>& v, F&& some) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  some(*v);
  out += ')';
}

}  // namespace

std::string track_v2_debug_text(const TrackV2& t) {
  std::string out = "TrackV2 { id: ";
  debug_text(out, t.id);
  out += ", name: ";
  debug_text(out, t.name);
  out += ", rel_path: ";
  debug_text(out, t.rel_path);
  out += ", abs_path: ";
  debug_text(out, t.abs_path);
  out += ", size: ";
  compact::append_u64(out, t.size);
  out += ", last_modified: ";
  compact::append_u64(out, t.last_modified);
  out += ", file_hash: ";
  debug_text(out, t.file_hash);
  out += ", acoust_id: ";
  debug_text(out, t.acoust_id);
  out += ", fingerprint: ";
  // Unlike either JSON form, the debug text shows the fingerprint codes, e.g. Some([1, 2]).
  debug_optional(out, t.fingerprint, [&](const std::vector<std::uint32_t>& codes) {
    out += '[';
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (i != 0) out += ", ";
      compact::append_u64(out, codes[i]);
    }
    out += ']';
  });
  out += ", duration: ";
  debug_optional(out, t.duration, [&](double d) { json::append_json_double(out, d); });
  out += ", format: ";
  debug_optional(out, t.format, [&](const std::string& s) { debug_text(out, s); });
  out += ", bitrate: ";
  debug_optional(out, t.bitrate, [&](std::uint32_t b) { compact::append_u64(out, b); });
  out += ", title: ";
  debug_optional(out, t.title, [&](const std::string& s) { debug_text(out, s); });
  out += ", artist: ";
  debug_optional(out, t.artist, [&](const std::string& s) { debug_text(out, s); });
  out += ", album: ";
  debug_optional(out, t.album, [&](const std::string& s) { debug_text(out, s); });
  out += ", source: ";
  debug_text(out, t.source);
  out += ", version: ";
  compact::append_i64(out, t.version);
  out += " }";
  return out;
}

}  // namespace audiary::records
