/*
 * Decodes a command's arguments from the page's JSON text, runs the command found by name and
 * answers its reply channel with either the result text or an error given as a JSON string. Each
 * typed getter on Args goes through find, which goes through raw, so duplicate keys, parse
 * failures, absence and type mismatches all produce errors of the same form. dispatch_invoke runs
 * an Async command on a detached thread and any other command on the calling thread. In both cases
 * run_command turns thrown exceptions into rejections.
 */
#include "main/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <thread>

#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace audiary::main {

namespace {

// How a mismatched member is named in argument errors, in the reader's vocabulary.
std::string describe(const json::Value& v) {
  // Names each JSON type as the error texts do. Numbers are shown in backticks, and any type not
  // listed, objects included, is called a map.
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::Value::value_t::number_float: {
      std::string d;
      json::append_json_double(d, v.get<double>());
      return fmt::format("floating point `{}`", d);
    }
    case json::Value::value_t::string: {
      std::string s;
      // The string is written escaped and with its quotes, so the value ab is described as string
      // "ab".
      json::append_json_string(s, v.get_ref<const std::string&>());
      return "string " + s;
    }
    case json::Value::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string mismatch(const json::Value& v, std::string_view expected) {
  // For example, the integer 5 where text is wanted gives "invalid type: integer `5`, expected a
  // string".
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The accepted duplicate-reason names. They are compared exactly and case-sensitively, in the same
// order as the list in the unknown-variant message.
constexpr std::array<std::string_view, 5> kDuplicateReasons = {"fileHash", "acoustId", "metadata", "fileName",
                                                                "fingerprintSimilar"};

// An error text as the JSON string the page receives; texts are made valid UTF-8 first.
std::string error_json(std::string_view message) {
  std::string out;
  // When the first append fails, the lossy UTF-8 form of the message is appended instead.
  if (!json::append_json_string(out, message)) json::append_json_string(out, text::lossy_utf8(message));
  return out;
}

void run_command(const Command& command, AppState& state, host::AppHandle app, host::Invocation& inv) {
  try {
    // Building Args never fails. Decoding problems show up only when a getter asks for a key.
    Args args(command.name, inv.args_json);
    CommandContext ctx{state, args, inv.window, app};
    CommandResult result = command.run(ctx);
    if (result) {
      inv.reply->resolve(std::move(*result));
    } else {
      inv.reply->reject(error_json(result.error()));
    }
  } catch (const std::exception& e) {
    // Any exception, whether from decoding or from the command, becomes a rejection that names the
    // command.
    inv.reply->reject(error_json(fmt::format("command {} failed: {}", command.name, e.what())));
  } catch (...) {
    inv.reply->reject(error_json(fmt::format("command {} failed", command.name)));
  }
}

}  // namespace

// When the text is not a JSON object, members_ stays empty, so every key reads as absent and
// required keys report missing.
Args::Args(std::string_view command, std::string_view args_json) : command_(command), args_json_(args_json) {
  if (auto members = json::object_members(args_json)) members_ = std::move(*members);
}

// Scans every member, so a key given twice is an error pointing at the second occurrence, even
// when both values agree. An absent key gives nullptr, not an error.
ArgResult<const json::RawMember*> Args::raw(std::string_view key) const {
  const json::RawMember* found = nullptr;
  for (const auto& m : members_) {
    if (m.key != key) continue;
    if (found != nullptr) {
      // Which of two texts the page meant is anybody's guess: neither is taken.
      return std::unexpected(
          invalid(key, json::Reader(args_json_).error_at(m.key_end, "duplicate field `" + m.key + "`").text()));
    }
    found = &m;
  }
  return found;
}

// An absent key gives an empty optional. A present key's raw text is parsed only here, so a bad
// value fails only the getter that asks for it.
ArgResult<std::optional<json::Value>> Args::find(std::string_view key) const {
  auto member = raw(key);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr) return std::optional<json::Value>();
  auto value = json::parse_value((*member)->text);
  if (!value) return std::unexpected(invalid(key, value.error().text()));
  return std::optional<json::Value>(std::move(*value));
}

// For example, key path of command scan gives "invalid args `path` for command `scan`: command
// scan missing required key path".
std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

ArgResult<std::string> Args::text(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& v = *found;
  // A null value counts as present here and fails as a mismatch: "invalid type: null, expected a
  // string".
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(invalid(key, mismatch(*v, "a string")));
  return v->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& v = *found;
  // Absent and null both give none.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(key, mismatch(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

ArgResult<std::optional<double>> Args::optional_number(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& v = *found;
  if (!v || v->is_null()) return std::optional<double>();
  // Integers are accepted too and converted to double.
  if (!v->is_number()) return std::unexpected(invalid(key, mismatch(*v, "f64")));
  return std::optional<double>(v->get<double>());
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& v = *found;
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(invalid(key, mismatch(*v, "a boolean")));
  return v->get<bool>();
}

ArgResult<std::vector<std::string>> Args::text_list(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& v = *found;
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(invalid(key, mismatch(*v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // The first element that is not a string fails the whole list. An empty array gives an empty
    // list.
    if (!e.is_string()) return std::unexpected(invalid(key, mismatch(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

ArgResult<std::optional<std::vector<std::pair<std::string, std::string>>>> Args::optional_text_map(
    std::string_view key) const {
  using Map = std::vector<std::pair<std::string, std::string>>;
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& v = *found;
  // Absent or null gives none. Any value that is not a string fails the whole map.
  if (!v || v->is_null()) return std::optional<Map>();
  if (!v->is_object()) return std::unexpected(invalid(key, mismatch(*v, "a map")));
  Map out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(invalid(key, mismatch(it.value(), "a string")));
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return std::optional<Map>(std::move(out));
}

namespace {

json::Result<std::string> duplicate_reason_variant(json::Reader& r, std::string name) {
  for (auto v : kDuplicateReasons) {
    if (name == v) return name;
  }
  // The name is escaped and its outer quotes cut off, so escapes such as \" stay visible in the
  // message.
  std::string quoted;
  json::append_json_string(quoted, name);
  return std::unexpected(r.error(
      fmt::format("unknown variant `{}`, expected one of `fileHash`, `acoustId`, `metadata`, `fileName`, "
                  "`fingerprintSimilar`",
                  quoted.substr(1, quoted.size() - 2))));
}

}  // namespace

// Accepts a bare string such as "fileHash" or a one-key object whose value is null, such as
// {"fileHash":null}. The key is checked before its value. An empty object fails with "invalid
// length 0", and any second key fails with "invalid length 2", however many keys follow.
json::Result<std::string> read_duplicate_reason(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Kind::String) {
    auto s = r.string();
    if (!s) return std::unexpected(std::move(s.error()));
    return duplicate_reason_variant(r, std::move(*s));
  }
  // Numbers, booleans, arrays and null fail as a type error.
  if (*kind != json::Kind::Object) return std::unexpected(r.type_error("enum DuplicateReason"));
  if (auto s = r.begin_object(); !s) return std::unexpected(std::move(s.error()));
  auto key = r.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(r.error("invalid length 0, expected map with a single key"));
  auto variant = duplicate_reason_variant(r, std::move(**key));
  if (!variant) return variant;
  if (auto s = r.null(); !s) return std::unexpected(std::move(s.error()));
  auto more = r.next_key();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(r.error("invalid length 2, expected map with a single key"));
  return variant;
}

ArgResult<std::string> Args::duplicate_reason(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& v = *found;
  if (!v) return std::unexpected(missing(key));
  // The parsed value is written back to compact text so that the streaming reader can check it.
  // Only the reader's message is kept, without a position.
  auto text = json::to_compact(*v);
  if (!text) return std::unexpected(invalid(key, text.error()));
  json::Reader reader(*text);
  auto reason = read_duplicate_reason(reader);
  if (!reason) return std::unexpected(invalid(key, reason.error().message));
  return std::move(*reason);
}

// Duplicate names are kept, and find returns the first one added.
void CommandTable::add(Command command) { commands_.push_back(std::move(command)); }

// Linear search. It returns nullptr when no command has the name.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

CommandResult reply_value(const json::Value& value) {
  // A value that cannot be serialised becomes the command's error, not a thrown exception.
  auto text = json::to_compact(value);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

void dispatch_invoke(const CommandTable& table, AppState& state, host::AppHandle app,
                     host::Invocation invocation) {
  const Command* command = table.find(invocation.command);
  // An unknown name is rejected at once, before any argument is read.
  if (command == nullptr) {
    invocation.reply->reject(error_json(fmt::format("command {} not found", invocation.command)));
    return;
  }
  if (command->mode == Mode::Async) {
    // The whole invocation moves to a thread of its own; nothing is decoded here.
    auto reply = invocation.reply;
    try {
      std::thread([command, &state, app, inv = std::move(invocation)]() mutable {
        run_command(*command, state, app, inv);
      }).detach();
    } catch (const std::exception& e) {
      // The thread could not start: the reply channel is still ours to answer.
      reply->reject(error_json(fmt::format("command {} failed: {}", command->name, e.what())));
    }
    return;
  }
  // Any mode other than Async runs on the caller's thread and returns only after the reply has
  // been answered.
  run_command(*command, state, app, invocation);
}

}  // namespace audiary::main
