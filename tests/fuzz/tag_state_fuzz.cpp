// The reader of the user tag file and of `write_tag_state`'s argument on any bytes: a state that was
// read must write (in both layouts) and read back unchanged.
#include <string>

#include "common/json/reader.hpp"
#include "fuzz_check.hpp"
#include "library_edit/tag_state.hpp"

namespace {

using namespace audiary;

void check_round_trip(const library_edit::LibraryStateV1& state) {
  auto file = library_edit::library_state_to_json(state);
  FUZZ_CHECK(file.has_value());
  auto again = library_edit::library_state_from_json(*file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == state);
  auto compact = library_edit::library_state_to_compact_json(state);
  FUZZ_CHECK(compact.has_value());
  auto from_compact = library_edit::library_state_from_json(*compact);
  FUZZ_CHECK(from_compact.has_value());
  FUZZ_CHECK(*from_compact == state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto state = library_edit::library_state_from_json(text)) check_round_trip(*state);
  json::Reader r(text);
  if (auto arg = library_edit::read_library_state_arg(r); arg && r.finish()) check_round_trip(*arg);
  return 0;
}
