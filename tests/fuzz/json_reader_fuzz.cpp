// The strict reader and the value layer on any bytes: reading the text whole and streaming it in small
// pieces must give the same answer, and a value that was read must write and read back unchanged.
#include <string>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "fuzz_check.hpp"
#include "support/piece_source.hpp"

namespace {

using namespace audiary;

using test_support::PieceSource;

// The whole answer for one text: the value written compactly, or the error with its position.
std::string outcome(json::Reader& r) {
  auto v = json::read_value(r);
  if (!v) return "error " + v.error().text();
  if (auto s = r.finish(); !s) return "error " + s.error().text();
  auto text = json::to_compact(*v);
  FUZZ_CHECK(text.has_value());  // the reader accepts valid UTF-8 only, which the writer always takes
  return "ok " + *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  json::Reader whole(text);
  const std::string expected = outcome(whole);
  for (std::size_t piece : {1u, 7u}) {
    PieceSource source(text, piece);
    json::Reader streamed(source);
    FUZZ_CHECK(outcome(streamed) == expected);
  }

  auto value = json::parse_value(text);
  FUZZ_CHECK(value.has_value() == expected.starts_with("ok "));
  if (value) {
    const std::string compact = expected.substr(3);
    auto again = json::parse_value(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(json::to_compact(*again) == compact);
  }
  return 0;
}
