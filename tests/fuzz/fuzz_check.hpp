#pragma once
// What the fuzz targets share: the input as text, and a check that stops the run with a message, so
// that a broken invariant is reported and saved by libFuzzer like a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace audiary::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Set by a target that made files of its own, to remove them before the run stops.
inline void (*at_failure)() = nullptr;

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (at_failure) at_failure();
  std::abort();
}

}  // namespace audiary::fuzz

#define FUZZ_CHECK(cond) \
  do {                                                        \
    if (!(cond)) ::audiary::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)
