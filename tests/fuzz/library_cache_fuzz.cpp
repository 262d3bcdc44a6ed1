// The readers of library.json on any bytes: the version-2 file, the version-1 file it migrates from and
// the page's form of `save_library_cache`. Whatever they accept must write and read back unchanged.
#include <string>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "library_records/cache_v1.hpp"
#include "library_records/library_cache.hpp"
#include "scan/cache_page.hpp"

namespace {

using namespace audiary;

// The file form reads back as the same cache, and the command's direct encoding is the value form's.
void check_file_form(const records::LibraryCacheV2& cache) {
  std::string file;
  FUZZ_CHECK(records::write_library_cache_json(cache, file).has_value());
  auto again = records::library_cache_v2_from_json(file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == cache);
  auto value_form = json::to_compact(records::library_cache_to_value(cache));
  FUZZ_CHECK(value_form.has_value());
  FUZZ_CHECK(*value_form == file);
}

void check_page_form(std::string_view text) {
  json::Reader r(text);
  auto cache = scan::library_cache_from_json(r);
  if (!cache || !r.finish()) return;
  std::string written;
  FUZZ_CHECK(scan::write_library_cache_page_json(*cache, written).has_value());
  json::Reader again_reader(written);
  auto again = scan::library_cache_from_json(again_reader);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again_reader.finish().has_value());
  FUZZ_CHECK(*again == *cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // As the loader reads a file: version 2 first, then (for text) the version-1 form.
  if (auto v2 = records::library_cache_v2_from_json(text)) {
    check_file_form(*v2);
  } else if (text::is_valid_utf8(text)) {
    if (auto v1 = records::library_cache_v1_from_json(text))
      check_file_form(records::migrate_cache_to_v2(std::move(*v1)));
  }
  check_page_form(text);
  return 0;
}
