#pragma once
// The band-energy codes and the acoustic id.
//
// One 15-bit code per frame of 2,048 mono samples at 16 kHz, a new frame every 1,024 samples. Each frame
// is windowed (periodic Hann) and measured by the Goertzel recurrence at one frequency per band, 16
// bands spaced logarithmically between 300 Hz and 8,000 Hz; bit k is set when band k+1 holds more
// power than band k. The id is the first 8 bytes of SHA-256 over the codes, 4 bytes little-endian each.
//
// The arithmetic is fixed operation by operation: a near-tie between two powers decides a bit, and a
// bit decides the id, so nothing here may be reordered, fused or computed by another transform. This
// module is built with -ffp-contract=off and without fast-math.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "acoustid/decode.hpp"

namespace audiary::acoustid {

inline constexpr std::size_t kFrameLength = 2048;
inline constexpr std::size_t kHop = 1024;
inline constexpr std::size_t kBands = 16;

// w[n] = 0.5 - cos((n * 6.283185307179586) * 0.00048828125) * 0.5, built once per process.
const std::array<double, kFrameLength>& hann_window();
// Band edge e(k), k = 0..16: exp(k * 3.283414346005772 * 0.0625 + 5.703782474656201).
double band_edge(int k);
// Per band: 2 * cos((e(k+1) + e(k)) * 0.5 * 6.283185307179586 / 16000.0).
const std::array<double, kBands>& band_coefficients();

// Code of one frame of kFrameLength samples: the reference, one band after the other.
std::uint32_t frame_code_scalar(const std::int16_t* frame);
// Same results as the reference, all bands (and several frames) at once.
using CodeKernel = void (*)(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes);
struct NamedCodeKernel {
  const char* name;
  CodeKernel run;
};
// The kernels this processor can run, the reference first; the fastest is used.
std::span<const NamedCodeKernel> available_code_kernels();
// Codes of `frames` frames, frame i starting at samples[i * kHop]; needs
// (frames - 1) * kHop + kFrameLength samples.
void frame_codes(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes);

// Lower-case hex of the first 8 bytes of SHA-256 over the codes, each 4 bytes little-endian.
std::string acoust_id_of(std::span<const std::uint32_t> codes);

// Collects the mono signal frame by frame and keeps only what the next frames need, so memory is
// bounded by the codes themselves whatever the length of the signal.
class CodeBuilder final : public MonoSink {
 public:
  CodeBuilder();
  void push(std::span<const std::int16_t> samples) override;
  // Codes of every complete frame; samples after the last complete frame are not used.
  std::vector<std::uint32_t> finish();
  std::uint64_t samples() const { return samples_; }

 private:
  static constexpr std::size_t kBatch = 8;  // frames handed to the kernel at once
  void run(std::size_t frames);
  std::vector<std::int16_t> ring_;  // starts at a frame boundary
  std::size_t fill_ = 0;
  std::uint64_t samples_ = 0;
  std::vector<std::uint32_t> codes_;
  CodeKernel kernel_;
};

}  // namespace audiary::acoustid
