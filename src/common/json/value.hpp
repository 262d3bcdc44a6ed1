#pragma once
// Order-keeping JSON values for command arguments and replies.
#include <nlohmann/json.hpp>

#include "common/json/reader.hpp"

namespace audiary::json {

using Value = nlohmann::ordered_json;

// Parses one whole text into a value with the reader's strict rules (a key given twice fails,
// integers kept as integers, nothing but white space after the value).
Result<Value> parse_value(std::string_view text);
// Reads one value at the reader's position.
Result<Value> read_value(Reader& r);
// Serialises a value compactly with the program's writer rules (shortest doubles, UTF-8 checked).
// Fails with the writer's message.
std::expected<std::string, std::string> to_compact(const Value& v);

}  // namespace audiary::json
