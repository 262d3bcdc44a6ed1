#pragma once
// The command table: names, modes and handlers of every command the page can call. Each subsystem
// registers its own commands through register_commands(CommandTable&); a command is in the table only
// when its handler is real.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "host/app.hpp"
#include "main/app_state.hpp"

namespace audiary::main {

enum class Mode { Sync, Async };

// A handler's answer: the reply value as JSON text, or the error text the page shows.
using CommandResult = std::expected<std::string, std::string>;
// The same, with argument errors in the same channel.
template <class T>
using ArgResult = std::expected<T, std::string>;

// Reads the arguments of one invocation by key, with the dispatcher's argument kinds and texts:
// "invalid args `{key}` for command `{command}`: {reason}", the reason for an absent member being
// "command {command} missing required key {key}". Each member is read strictly, and only when a
// parameter asks for it: a fault inside a member that no parameter reads fails nothing, while one
// inside a member that is read (a key given twice, in the member or as the member's own key) is
// that argument's error.
class Args {
 public:
  // `args_json` must outlive the Args; text that is not one JSON object counts as no arguments.
  Args(std::string_view command, std::string_view args_json);

  ArgResult<std::string> text(std::string_view key) const;
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<std::optional<double>> optional_number(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
  // Member order kept as sent.
  ArgResult<std::optional<std::vector<std::pair<std::string, std::string>>>> optional_text_map(
      std::string_view key) const;
  // A duplicate reason by read_duplicate_reason's rule.
  ArgResult<std::string> duplicate_reason(std::string_view key) const;
  // A record read by its own strict reader from the member's JSON.
  template <class R>
  ArgResult<R> record(std::string_view key, json::Result<R> (*read)(json::Reader&)) const {
    auto member = raw(key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::unexpected(missing(key));
    json::Reader reader((*member)->text);
    if (auto kind = reader.peek(); kind && *kind == json::Kind::Null)
      return std::unexpected(invalid(key, "invalid type: null, expected a record"));
    auto value = read(reader);
    if (!value) return std::unexpected(invalid(key, value.error().text()));
    return std::move(*value);
  }

  std::string_view command() const { return command_; }
  // Argument error texts, for handlers that read members in their own way.
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The member's text: nullptr when absent; the argument error when the key is given twice.
  ArgResult<const json::RawMember*> raw(std::string_view key) const;
  // The member read strictly as a value: none when absent.
  ArgResult<std::optional<json::Value>> find(std::string_view key) const;

  std::string_view command_;
  std::string_view args_json_;
  std::vector<json::RawMember> members_;
};

// Reads a duplicate reason at the reader's position: one of "fileHash", "acoustId", "metadata",
// "fileName", "fingerprintSimilar" exactly, or the unit form of one, an object whose only member is
// named by one of them and holds null ({"fileHash":null}). The argument reader and the ignored-groups
// file share this rule.
json::Result<std::string> read_duplicate_reason(json::Reader& r);

struct CommandContext {
  AppState& state;
  const Args& args;
  host::WindowRef window;
  host::AppHandle app;
};

struct Command {
  std::string name;
  Mode mode;
  std::function<CommandResult(CommandContext&)> run;
};

class CommandTable {
 public:
  void add(Command command);
  // Exact match, byte for byte.
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::vector<Command> commands_;
};

// Encodes a value as the reply's JSON text; a value that cannot be encoded gives the writer's message.
CommandResult reply_value(const json::Value& value);
inline CommandResult reply_null() { return std::string("null"); }

// The one command handler installed in the shell: looks the name up, runs synchronous commands here,
// hands asynchronous ones whole to a thread of their own, and answers every invocation exactly once.
void dispatch_invoke(const CommandTable& table, AppState& state, host::AppHandle app,
                     host::Invocation invocation);

}  // namespace audiary::main
