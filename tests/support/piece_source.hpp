#pragma once
// A JSON source that hands out its text a few bytes at a time, so that every token crosses a chunk
// boundary somewhere: streaming must read exactly what reading the text whole reads.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"

namespace audiary::test_support {

class PieceSource : public json::Source {
 public:
  PieceSource(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) override {
    const std::size_t n = std::min({piece_, capacity, text_.size() - pos_});
    // An empty view may hold a null pointer, which memcpy must not be given even for no bytes.
    if (n > 0) std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace audiary::test_support
