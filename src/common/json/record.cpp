/*
 * Reads records one field at a time. RecordWalk::begin picks the object or array form from the
 * next value. Each RecordWalk::next call then returns the index of the field whose value the
 * caller reads next, and enforces the length, duplicate and missing-field rules along the way. The
 * optional readers turn a null into none.
 */
#include "common/json/record.hpp"

#include <string>

namespace audiary::json::detail {

Status RecordWalk::begin() {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Object) {
    array_form = false;
    return reader.begin_object();
  }
  if (*kind == Kind::Array) {
    array_form = true;
    return reader.begin_array();
  }
  return std::unexpected(reader.type_error(name));
}

Result<std::optional<std::size_t>> RecordWalk::next() {
  if (array_form) {
    // Every field has been read, so the array must close here: any further element fails as
    // trailing characters instead of being skipped.
    if (index == field_count) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      return std::nullopt;
    }
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // For example, [1,2] for a record with three fields closes at index 2 and gives "invalid
      // length 2, expected struct X with 3 elements".
      std::string message = "invalid length " + std::to_string(index) + ", expected " + std::string(name) + " with " +
                            std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
      return std::unexpected(reader.error(std::move(message)));
    }
    return index++;
  }
  for (;;) {
    auto key = reader.next_key_view();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < field_count && keys[i] != **key) ++i;
    if (i == field_count) {
      // A member that names no field: skipped, whatever it holds.
      if (auto s = reader.skip(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[i]) return std::unexpected(reader.error("duplicate field `" + std::string(keys[i]) + "`"));
    seen[i] = true;
    return i;
  }
  // Required fields are checked only after the closing brace is consumed, so the error names the
  // first missing field in declaration order. The array form never reaches this check, because it
  // demands every element.
  for (std::size_t i = 0; i < field_count; ++i) {
    if (required[i] && !seen[i]) return std::unexpected(reader.error("missing field `" + std::string(keys[i]) + "`"));
  }
  return std::nullopt;
}

}  // namespace audiary::json::detail

namespace audiary::json {

namespace {

// Peeks first so that a null is consumed as none. Any other kind goes to the typed read, which
// reports its own type error.
template <class T, class F>
Result<std::optional<T>> optional_of(Reader& r, F read) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Null) {
    if (auto s = r.null(); !s) return std::unexpected(s.error());
    return std::optional<T>{};
  }
  auto v = read(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace

Result<std::optional<std::string>> optional_string(Reader& r) {
  return optional_of<std::string>(r, [](Reader& x) { return x.string(); });
}
Result<std::optional<double>> optional_f64(Reader& r) {
  return optional_of<double>(r, [](Reader& x) { return x.f64(); });
}
Result<std::optional<std::uint32_t>> optional_u32(Reader& r) {
  return optional_of<std::uint32_t>(r, [](Reader& x) { return x.u32(); });
}
Result<std::optional<std::uint64_t>> optional_u64(Reader& r) {
  return optional_of<std::uint64_t>(r, [](Reader& x) { return x.u64(); });
}

}  // namespace audiary::json
