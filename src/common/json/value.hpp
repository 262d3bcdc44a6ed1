#pragma once
// Order-keeping JSON values for command arguments and replies.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"

namespace audiary::json {

using Value = nlohmann::ordered_json;

// Parses one whole text into a value with the reader's strict rules (a key given twice fails,
// integers kept as integers, nothing but white space after the value).
Result<Value> parse_value(std::string_view text);
// Reads one value at the reader's position.
Result<Value> read_value(Reader& r);
// One member of an object as it was written: the key, unescaped, and the text of its value.
struct RawMember {
  std::string key;
  std::string_view text;     // points into the object's text
  std::uint64_t key_end = 0;  // offset just past the key's colon, for errors about the key
};
// The members of one object, in order and with repeated keys kept; each value is checked for JSON
// syntax only, so what only a strict reading finds (a key given twice inside a value) is left to
// whoever reads that member. Nothing but white space may follow the object. Anything but an object
// fails with "invalid type: ..., expected a map".
Result<std::vector<RawMember>> object_members(std::string_view text);

// Serialises a value compactly with the program's writer rules (shortest doubles, UTF-8 checked).
// Fails with the writer's message.
std::expected<std::string, std::string> to_compact(const Value& v);

}  // namespace audiary::json
