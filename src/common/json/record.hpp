#pragma once
// Reading a record in its object form (members in any order) or its array form (every field in
// declaration order, optional ones as null), with the shared rules: unknown keys skipped, a key given
// twice fails, the first missing required field fails, optional fields read none when absent or null.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"

namespace audiary::json {

template <class R>
struct Field {
  std::string_view key;
  bool required;
  // Reads the value at the reader's position into the record.
  Status (*read)(Reader&, R&);
};

namespace detail {
// Shared, non-template machinery behind read_record; implemented in record.cpp.
struct RecordWalk {
  Reader& reader;
  std::string_view name;  // "struct Settings"
  std::size_t field_count;
  const std::string_view* keys;
  const bool* required;
  bool array_form = false;
  std::size_t index = 0;
  std::array<bool, 64> seen{};
  Status begin();
  // Index of the field whose value comes next, or nullopt when the record is complete.
  Result<std::optional<std::size_t>> next();
};
}  // namespace detail

// `name` is the record's name as messages give it, "struct TrackV2"; the array form's expected
// length reads "struct TrackV2 with 16 elements".
template <class R, std::size_t N>
Status read_record(Reader& r, R& out, std::string_view name, const std::array<Field<R>, N>& fields) {
  static_assert(N <= 64);
  std::array<std::string_view, N> keys;
  std::array<bool, N> req;
  for (std::size_t i = 0; i < N; ++i) {
    keys[i] = fields[i].key;
    req[i] = fields[i].required;
  }
  detail::RecordWalk walk{r, name, N, keys.data(), req.data()};
  if (auto s = walk.begin(); !s) return s;
  for (;;) {
    auto next = walk.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    if (auto s = fields[**next].read(r, out); !s) return s;
  }
}

// How the array form of read_record_of_length answers more elements than the record has fields.
enum class LongerArray {
  Trailing,  // "trailing characters", as read_record answers
  Counted,   // "invalid length {n}, expected fewer elements in array", n counting every element
};

// read_record, but the array form may stop after `min` elements (the fields left out keep their
// defaults) and a longer one fails as `longer` says.
template <class R, std::size_t N>
Status read_record_of_length(Reader& r, R& out, std::string_view name, const std::array<Field<R>, N>& fields,
                             std::size_t min, LongerArray longer) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::Array) return read_record(r, out, name, fields);
  if (auto s = r.begin_array(); !s) return s;
  for (std::size_t i = 0; i < N; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (i >= min) return {};
      return std::unexpected(r.error("invalid length " + std::to_string(i) + ", expected " + std::string(name) +
                                     " with " + std::to_string(N) + " elements"));
    }
    if (auto s = fields[i].read(r, out); !s) return s;
  }
  auto more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return {};
  if (longer == LongerArray::Trailing) return std::unexpected(r.error("trailing characters"));
  std::size_t count = N;
  while (*more) {
    if (auto s = r.skip(); !s) return s;
    ++count;
    more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
  }
  return std::unexpected(r.error("invalid length " + std::to_string(count) + ", expected fewer elements in array"));
}

// Reads an object whose keys are free text (not a record): `on_member(key, reader)` must read or skip
// exactly one value and answer a Status. A key may occur more than once; the callback sees every
// occurrence in order, so a map that stores by key keeps the later value. Anything but an object fails
// with "invalid type: ..., expected a map".
template <class F>
Status read_map(Reader& r, F&& on_member) {
  if (auto s = r.begin_object(); !s) return s;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    if (Status s = on_member(std::move(**key), r); !s) return s;
  }
}

// Reads an array: `on_element(reader)` must read or skip exactly one value and answer a Status.
// Anything but an array fails with "invalid type: ..., expected a sequence".
template <class F>
Status read_sequence(Reader& r, F&& on_element) {
  if (auto s = r.begin_array(); !s) return s;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (Status s = on_element(r); !s) return s;
  }
}

// Reads an array into `out`: `read_element(reader)` reads one element and answers a Result of the
// element type; the first failure ends the read.
template <class T, class F>
Status read_list(Reader& r, std::vector<T>& out, F&& read_element) {
  return read_sequence(r, [&](Reader& r) -> Status {
    auto v = read_element(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    return {};
  });
}

// Field readers for the common kinds; an optional reads none for null.
Result<std::optional<std::string>> optional_string(Reader& r);
Result<std::optional<double>> optional_f64(Reader& r);
Result<std::optional<std::uint32_t>> optional_u32(Reader& r);
Result<std::optional<std::uint64_t>> optional_u64(Reader& r);

// Field readers for record tables: each reads one value into the member M.
namespace fields {

template <class R, std::string R::*M>
Status text(Reader& r, R& out) {
  auto v = r.string();
  if (!v) return std::unexpected(std::move(v.error()));
  out.*M = std::move(*v);
  return {};
}

template <class R, std::optional<std::string> R::*M>
Status optional_text(Reader& r, R& out) {
  auto v = optional_string(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out.*M = std::move(*v);
  return {};
}

template <class R, std::uint64_t R::*M>
Status u64(Reader& r, R& out) {
  auto v = r.u64();
  if (!v) return std::unexpected(std::move(v.error()));
  out.*M = *v;
  return {};
}

template <class R, std::int64_t R::*M>
Status i64(Reader& r, R& out) {
  auto v = r.i64();
  if (!v) return std::unexpected(std::move(v.error()));
  out.*M = *v;
  return {};
}

template <class R, std::int32_t R::*M>
Status i32(Reader& r, R& out) {
  auto v = r.i32();
  if (!v) return std::unexpected(std::move(v.error()));
  out.*M = *v;
  return {};
}

}  // namespace fields

}  // namespace audiary::json
