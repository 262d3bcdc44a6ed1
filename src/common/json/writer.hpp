#pragma once
// JSON writer producing the exact byte layouts of the program's files.
//
// Compact: no white space at all. Indented (2): the layout of nlohmann's dump(2): each member or
// element on its own line indented by two spaces per level, ": " after keys, empty containers as
// "{}" and "[]", no final line break.
// Strings: only '"', '\\' and characters below U+0020 are escaped (\b \t \n \f \r, else \u00xx with
// lower-case hex); everything else, '/' included, is written as its UTF-8 bytes. A string that is not
// valid UTF-8 makes the writer fail ("invalid UTF-8 in string"): every text must be valid first.
// Doubles: shortest round-trip form (std::to_chars) with ".0" appended to integral values;
// non-finite values are written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audiary::json {

class Writer {
 public:
  // Appends to `out`. Streaming callers may write out the buffer and clear it between values.
  explicit Writer(std::string& out, int indent = 0);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void boolean(bool v);
  void null();
  // The text, or null when there is none.
  void optional_string(const std::optional<std::string>& s);
  // Inserts an already serialised value verbatim (used to embed a record's own compact form).
  void raw(std::string_view json);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void before_value();
  // Ends the innermost object or array; an indented one that holds anything closes on its own line.
  void close(char bracket);
  std::string& out_;
  int indent_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::string error_;
};

// The string escape used by the writer, appended to `out` with the surrounding quotes.
// Returns false (and appends nothing) when `s` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);
// JSON text of the same value with every character above U+007F written as a \u escape (a surrogate
// pair above U+FFFF), for a page that reads it: engines decode and parse ASCII several times faster
// than mixed Chinese and Latin UTF-8. `json` must be valid JSON in valid UTF-8 (as the writer makes
// it), so that such characters occur only inside strings.
std::string ascii_json(std::string_view json);
// Shortest round-trip double text, ".0" for integral values, "null" for non-finite.
void append_json_double(std::string& out, double v);

}  // namespace audiary::json
