#pragma once
// Strict pull reader for JSON text, the one reader behind every record of the program.
//
// Why our own: the records need exact integer rules (literals only, range-checked), a key given twice
// to fail, a leading byte-order mark to fail, errors with line and column, and large files
// (fingerprints.json) read without building a document tree.
//
// Messages follow one vocabulary everywhere (they reach the page inside "parse ... failed: {}"):
//   syntax:  "EOF while parsing a value", "EOF while parsing an object", "EOF while parsing a list",
//            "EOF while parsing a string", "expected value", "expected `:`", "expected `,` or `}`",
//            "expected `,` or `]`", "key must be a string", "invalid escape", "invalid number",
//            "invalid unicode code point", "lone leading surrogate in hex escape",
//            "control character (\\u0000-\\u001F) found while parsing a string", "trailing comma",
//            "trailing characters", "recursion limit exceeded", "expected ident" (a misspelt
//            true, false or null), "number out of range" (a number beyond the doubles),
//            "invalid UTF-8" (the input bytes are not UTF-8; readers of files check this first)
//   types:   "invalid type: {found}, expected {expected}" where found is one of
//            null | boolean `true` | integer `5` | floating point `1.5` | string "abc" | sequence | map
//            and expected is e.g. "u64", "u32", "i64", "f64", "a string", "a boolean", "a sequence",
//            "a map", "struct Settings"
//   values:  "invalid value: integer `-1`, expected u64"
//   records: "missing field `x`", "duplicate field `x`", "invalid length 2, expected struct X with 3 elements"
// Every error carries the position at which reading stopped (1-based line and column).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace audiary::json {

struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // message + " at line {} column {}"
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

enum class Kind { Null, Boolean, Number, String, Array, Object };

// A number as written: a non-negative integer literal (-0 included) is Unsigned, a negative one that
// fits 64 bits Signed, anything else (fraction, exponent, too large) Float. `f` always holds the value
// as a double.
struct Number {
  enum class Type { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Produces input bytes in chunks; lets the reader stream a file of any size.
class Source {
 public:
  virtual ~Source() = default;
  // Fills up to `capacity` bytes into `buf`; 0 means end of input. A read failure is reported as an
  // error text (the OS error text), which the reader turns into its own error.
  virtual std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) = 0;
};

class Reader {
 public:
  // Reads a complete text held in memory (not copied: `text` must outlive the reader).
  explicit Reader(std::string_view text);
  // Streams from a source in 64 KiB chunks.
  explicit Reader(Source& source);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Kind of the next value, after white space. Fails at end of input ("EOF while parsing a value")
  // or on a byte that starts no value ("expected value").
  Result<Kind> peek();

  Status null();  // "invalid type: ..., expected unit" for another kind
  Result<bool> boolean();
  Result<std::string> string();
  // Integer literals only: 1.0, 1e3 and "5" fail with "invalid type"; out of range fails with
  // "invalid value". -0 reads as 0.
  Result<std::uint64_t> u64();
  Result<std::uint32_t> u32();
  Result<std::int64_t> i64();
  Result<std::int32_t> i32();
  // Any number, integer or fraction.
  Result<double> f64();
  // Any number, with its kind as written (for values that keep integers as integers).
  Result<Number> number();

  // Objects: begin_object(), then next_key() until it answers nullopt (the closing brace consumed);
  // after each key the caller reads or skips exactly one value.
  Status begin_object();
  Result<std::optional<std::string>> next_key();
  // As next_key, without a copy: the view stays valid until the reader reads the next key.
  Result<std::optional<std::string_view>> next_key_view();
  // Arrays: begin_array(), then next_element() until it answers false (the closing bracket consumed);
  // after each true the caller reads or skips exactly one value.
  Status begin_array();
  Result<bool> next_element();

  // Skips one whole value of any depth without recursion on the call stack.
  Status skip();
  // Only white space may remain ("trailing characters" otherwise).
  Status finish();

  // Builds an error at the current position; records use it for their own messages.
  Error error(std::string message) const;
  // Streaming only, for a caller that read a stretch of the input its own way (in parallel, say):
  // the source has been moved on to `offset`, which lies at `line` and `column` as errors count them.
  // The buffered input is dropped and reading goes on there; open containers stay open.
  void resume_at(std::uint64_t offset, std::size_t line, std::size_t column);
  // Bytes consumed so far (for a reader of text in memory: the offset of the next unread byte).
  std::uint64_t offset() const;
  // An error at an earlier offset of text held in memory, with the line and column that reading up
  // to there gives.
  Error error_at(std::uint64_t offset, std::string message) const;
  // "invalid type: {what the next value is}, expected {expected}" at the next value, consuming nothing
  // that matters (the reader is unusable for the record afterwards anyway).
  Error type_error(std::string_view expected);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace audiary::json
