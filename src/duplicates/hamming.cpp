/*
 * Lists the Hamming-distance kernels the running processor supports and picks the widest of them
 * once for later use. The list always starts with the plain reference and adds popcnt, avx2 and
 * avx512 variants as the processor allows. Variants without a many-column form are given
 * many_by_one, which calls the single kernel once per column.
 */
#include "duplicates/hamming.hpp"

namespace audiary::duplicates {

namespace {

// The AVX-512 variant needs all three features, so it is listed only when each one is present.
bool has_avx512_popcount() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vpopcntdq");
}

// Columns one at a time, for the variants without a wider form.
template <HammingKernel Kernel>
void many_by_one(const std::uint8_t* row, const std::uint8_t* const* cols, std::size_t count, const std::size_t* n,
                 const std::uint64_t* limits, std::uint64_t* out) {
  for (std::size_t k = 0; k < count; ++k) out[k] = Kernel(row, cols[k], n[k], limits[k]);
}

}  // namespace

// The limit is ignored and every bit is counted, so the result is exact. For example, bytes 0x0F
// and 0xF0 differ in eight bits and add 8.
std::uint64_t hamming_reference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint64_t) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned x = static_cast<unsigned>(a[i] ^ b[i]);
    while (x != 0) {
      sum += x & 1u;
      x >>= 1;
    }
  }
  return sum;
}

std::vector<NamedKernel> available_hamming_kernels() {
  std::vector<NamedKernel> out{{"reference", &hamming_reference, &many_by_one<&hamming_reference>}};
  // Sets up the processor feature data that the checks below read.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("popcnt")) out.push_back({"popcnt", &hamming_popcnt, &many_by_one<&hamming_popcnt>});
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", &hamming_avx2, &many_by_one<&hamming_avx2>});
  if (has_avx512_popcount()) out.push_back({"avx512", &hamming_avx512, &hamming_many_avx512});
  return out;
}

HammingKernel hamming_kernel() {
  // The list is built once, on the first call. Its last entry is the widest variant this processor
  // supports.
  static const HammingKernel best = available_hamming_kernels().back().kernel;
  return best;
}

HammingManyKernel hamming_many_kernel() {
  static const HammingManyKernel best = available_hamming_kernels().back().many;
  return best;
}

}  // namespace audiary::duplicates
