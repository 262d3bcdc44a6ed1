// The gb18030 decoder and the tag text decoding around it (byte-order marks, UTF-8, UTF-16) on any
// bytes: the text is always valid UTF-8, and ASCII decodes to itself without an error. The check of a
// GBK reading walks the bytes on its own and refuses no ASCII.
#include <string>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "scan/tags/gb18030.hpp"
#include "scan/tags/legacy_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace audiary;
  const std::string_view bytes = fuzz::as_text(data, size);
  const scan::DecodedText decoded = scan::decode_gb18030(bytes);
  FUZZ_CHECK(text::is_valid_utf8(decoded.text));
  bool ascii = true;
  for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  const bool chinese = scan::gbk_reading_is_chinese(bytes);
  if (ascii) {
    FUZZ_CHECK(!decoded.malformed);
    FUZZ_CHECK(decoded.text == bytes);
    FUZZ_CHECK(chinese);
  }
  for (auto encoding : {scan::LegacyEncoding::gbk, scan::LegacyEncoding::gb18030}) {
    FUZZ_CHECK(text::is_valid_utf8(scan::decode_legacy_text(bytes, encoding).text));
  }
  return 0;
}
