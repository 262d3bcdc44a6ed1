#pragma once
// The population count of a ^ b over two byte ranges, the kernel of fingerprint comparison, in the
// widest form the processor supports (chosen once at run time) and a plain reference.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace audiary::duplicates {

// Σ popcount(a[k] ^ b[k]) for k < n. The sum is exact whenever it is at most `limit`; once it is
// known to exceed `limit` the kernel may stop and answer any value above it.
using HammingKernel = std::uint64_t (*)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                                        std::uint64_t limit);

// One row against `count` columns at once, the row read once for all of them: out[k] is the sum
// of row against cols[k] over their first n[k] bytes, exact whenever it is at most limits[k] and
// otherwise any value above limits[k].
using HammingManyKernel = void (*)(const std::uint8_t* row, const std::uint8_t* const* cols, std::size_t count,
                                   const std::size_t* n, const std::uint64_t* limits, std::uint64_t* out);

// The fastest kernels this processor runs.
HammingKernel hamming_kernel();
HammingManyKernel hamming_many_kernel();
// Byte by byte, always exact.
std::uint64_t hamming_reference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint64_t limit);

struct NamedKernel {
  std::string_view name;
  HammingKernel kernel;
  HammingManyKernel many;
};
// Every variant this processor can run, the reference first (for tests and benchmarks).
std::vector<NamedKernel> available_hamming_kernels();

// The variants, each built for its own instruction set; call one only when the processor has it.
std::uint64_t hamming_popcnt(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint64_t limit);
std::uint64_t hamming_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint64_t limit);
std::uint64_t hamming_avx512(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint64_t limit);
void hamming_many_avx512(const std::uint8_t* row, const std::uint8_t* const* cols, std::size_t count,
                         const std::size_t* n, const std::uint64_t* limits, std::uint64_t* out);

}  // namespace audiary::duplicates
