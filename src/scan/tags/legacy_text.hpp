#pragma once
// Decoding of tag bytes that may be GBK or GB18030, as a web browser decodes them.
#include <string_view>

#include "scan/tags/gb18030.hpp"

namespace audiary::scan {

enum class LegacyEncoding { gbk, gb18030 };

// A leading EF BB BF switches to UTF-8, FF FE to UTF-16LE and FE FF to UTF-16BE (the mark itself
// is dropped); anything else is decoded with `encoding`. Malformed input becomes U+FFFD and is
// reported.
DecodedText decode_legacy_text(std::string_view bytes, LegacyEncoding encoding);

// The WHATWG UTF-8 and UTF-16 decoders, without byte-order mark handling.
DecodedText decode_utf8(std::string_view bytes);
DecodedText decode_utf16(std::string_view bytes, bool big_endian);

}  // namespace audiary::scan
