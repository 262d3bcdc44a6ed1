/*
 * Builds Value trees from a Reader by recursion, writes them back as compact text, and splits an
 * object into its members as raw slices of the input. read_at_depth dispatches on the peeked kind.
 * read_object and read_array call back into it one level deeper, so depth counts open containers
 * and reading stops at kMaxDepth. Objects reject a repeated key. write_value walks a tree into a
 * Writer and keeps the first unwritable value in an error string, which to_compact reports.
 */
#include "common/json/value.hpp"

#include <string>
#include <unordered_set>

#include "common/json/writer.hpp"

namespace audiary::json {

namespace {

// Containers nested deeper than this fail: values are built by recursion.
constexpr int kMaxDepth = 128;

Result<Value> read_at_depth(Reader& r, int depth);

Result<Value> read_object(Reader& r, int depth) {
  if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
  Value v = Value::object();
  auto& members = v.get_ref<Value::object_t&>();
  // Small objects are searched in place; large ones keep a set of their keys so that the
  // duplicate check stays linear.
  constexpr std::size_t kLinearLimit = 16;
  // Stays empty until the object holds kLinearLimit members. It is then filled once from the
  // members read so far, and every later key is checked and added through it.
  std::unordered_set<std::string> keys;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    bool duplicate;
    if (members.size() < kLinearLimit) {
      duplicate = members.find(**key) != members.end();
    } else {
      if (keys.empty()) {
        for (const auto& m : members) keys.insert(m.first);
      }
      duplicate = !keys.insert(**key).second;
    }
    if (duplicate) return std::unexpected(r.error("duplicate field `" + **key + "`"));
    auto item = read_at_depth(r, depth);
    if (!item) return item;
    members.emplace_back(std::move(**key), std::move(*item));
  }
  return v;
}

Result<Value> read_array(Reader& r, int depth) {
  if (auto s = r.begin_array(); !s) return std::unexpected(s.error());
  Value v = Value::array();
  auto& items = v.get_ref<Value::array_t&>();
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto item = read_at_depth(r, depth);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  return v;
}

Result<Value> read_at_depth(Reader& r, int depth) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null:
      if (auto s = r.null(); !s) return std::unexpected(s.error());
      return Value(nullptr);
    case Kind::Boolean: {
      auto b = r.boolean();
      if (!b) return std::unexpected(b.error());
      return Value(*b);
    }
    case Kind::String: {
      auto s = r.string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case Kind::Number: {
      auto n = r.number();
      if (!n) return std::unexpected(n.error());
      switch (n->type) {
        // Integers keep the kind they were written with: 5 stays unsigned and -5 signed, while 1.0
        // or 1e3 become a double.
        case Number::Type::Unsigned: return Value(n->u);
        case Number::Type::Signed: return Value(n->i);
        case Number::Type::Float: return Value(n->f);
      }
      // Reached only if type holds none of the three enumerators.
      return Value(n->f);
    }
    case Kind::Array:
    case Kind::Object:
      break;
  }
  // The top-level value is read at depth 0, so 128 nested arrays are accepted and the 129th fails.
  if (depth >= kMaxDepth) {
    // Point at the bracket that went one level too deep.
    Error e = r.error("recursion limit exceeded");
    ++e.column;
    return std::unexpected(std::move(e));
  }
  return *kind == Kind::Array ? read_array(r, depth + 1) : read_object(r, depth + 1);
}

void write_value(Writer& w, const Value& v, std::string& error) {
  // After the first failure every later call writes nothing, though enclosing containers still
  // close. to_compact then answers the error instead of the text.
  if (!error.empty()) return;
  switch (v.type()) {
    case Value::value_t::null: w.null(); return;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); return;
    case Value::value_t::number_unsigned: w.u64(v.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: w.i64(v.get<std::int64_t>()); return;
    case Value::value_t::number_float: w.f64(v.get<double>()); return;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); return;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& item : v) write_value(w, item, error);
      w.end_array();
      return;
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [k, item] : v.items()) {
        w.key(k);
        write_value(w, item, error);
      }
      w.end_object();
      return;
    // Binary and discarded values have no JSON text. The rest of the tree is still walked but adds
    // nothing.
    case Value::value_t::binary:
    case Value::value_t::discarded:
      error = "value has no JSON form";
      return;
  }
}

}  // namespace

Result<Value> read_value(Reader& r) { return read_at_depth(r, 0); }

Result<Value> parse_value(std::string_view text) {
  Reader r(text);
  auto v = read_value(r);
  if (!v) return v;
  // Only white space may follow the value, so "1 2" fails with trailing characters.
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return v;
}

Result<std::vector<RawMember>> object_members(std::string_view text) {
  Reader r(text);
  if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
  std::vector<RawMember> members;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // The slice runs from where the reader stood after the key to just past the skipped value.
    // start keeps that position as an offset into text.
    const std::uint64_t start = r.offset();
    if (auto s = r.skip(); !s) return std::unexpected(s.error());
    members.push_back({std::move(**key), text.substr(start, r.offset() - start), start});
  }
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return members;
}

std::expected<std::string, std::string> to_compact(const Value& v) {
  std::string out;
  Writer w(out);
  std::string error;
  write_value(w, v, error);
  if (!error.empty()) return std::unexpected(error);
  // Checked after the walk's own error, so an unwritable value is the one reported.
  if (!w.ok()) return std::unexpected(w.error());
  return out;
}

}  // namespace audiary::json
