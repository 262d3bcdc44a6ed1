#pragma once
// Diagnostic lines on standard error. Each line goes out in one call, so lines written by several
// threads at once never interleave.
#include <cstdio>
#include <string>

namespace audiary {

inline void log_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace audiary
