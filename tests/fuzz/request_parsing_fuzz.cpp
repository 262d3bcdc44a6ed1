// The media server's request parsing on any bytes: Range headers against a file size (small sizes
// favoured, since the edge cases sit at 0 and 1), percent-decoding, query strings and MIME types.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "media/request_parsing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace audiary;
  FuzzedDataProvider in(data, size);
  const std::uint64_t file_size =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 16) : in.ConsumeIntegral<std::uint64_t>();
  const std::string value = in.ConsumeRemainingBytesAsString();

  if (auto range = media::parse_range_header(value, file_size)) {
    FUZZ_CHECK(range->start <= range->end);
    FUZZ_CHECK(range->end < file_size);
  }

  const std::string decoded = media::percent_decode(value);
  FUZZ_CHECK(decoded == value || (decoded.size() < value.size() && text::is_valid_utf8(decoded)));

  for (const auto& [key, v] : media::parse_query_string(value)) {
    FUZZ_CHECK(key.size() + v.size() < value.size());
  }

  (void)media::content_type_for_extension(std::filesystem::path(value));
  return 0;
}
