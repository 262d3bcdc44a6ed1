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

// Whether the GBK reading of bytes that decode without error reads as Chinese, not as accented Latin
// taken apart. Text shown one byte a character is also what a Latin-1 or Unicode tag holds for
// "Jóga" or "Canção", whose bytes form GBK pairs: an accented letter takes the ASCII letter after it
// (F3 67 in "Jóga"), or two accented letters pair between Latin letters (E7 E3 in "Canção"). So a run
// of characters of two or four bytes is refused when it lies between two ASCII letters, or when it
// holds a character made with an ASCII byte and is a single character or touches an ASCII letter.
// Chinese beside Latin ("K歌之王", "我Love你") and runs of traditional characters pass. Bytes behind a
// byte-order mark are not read as GBK and pass.
bool gbk_reading_is_chinese(std::string_view bytes);

// The WHATWG UTF-8 and UTF-16 decoders, without byte-order mark handling.
DecodedText decode_utf8(std::string_view bytes);
DecodedText decode_utf16(std::string_view bytes, bool big_endian);

}  // namespace audiary::scan
