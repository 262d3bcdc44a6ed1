#pragma once
// The vectorised code kernels, one per instruction set. Each lane performs exactly the scalar
// reference's operations in the same order, so every variant gives the reference's codes bit for bit.
// The AVX variants live in translation units of their own, built with their instruction set, and use
// nothing from the standard library, so no inline function compiled for AVX can stand in for the
// generic one at link time.
#include <cstddef>
#include <cstdint>

namespace audiary::acoustid::detail {

void goertzel_codes_generic(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes, const double* window,
                            const double* coeffs);
void goertzel_codes_avx2(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes, const double* window,
                         const double* coeffs);
void goertzel_codes_avx512(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes, const double* window,
                           const double* coeffs);

}  // namespace audiary::acoustid::detail
