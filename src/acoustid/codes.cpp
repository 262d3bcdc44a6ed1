/*
 * Turns 16-bit audio into one code word per frame, with frames spaced a hop apart, and hashes a
 * run of codes into a short hex id. Each frame is Hann-windowed and passed through one Goertzel
 * filter per log-spaced band, and each code bit compares neighbouring band powers. The kernel is
 * chosen once, on first use, and serves both frame_codes and CodeBuilder. CodeBuilder gathers
 * pushed samples in a ring, codes them a batch at a time, and codes the remainder in finish.
 */
#include "acoustid/codes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "acoustid/goertzel_kernels.hpp"
#include "common/digest.hpp"

namespace audiary::acoustid {

const std::array<double, kFrameLength>& hann_window() {
  static const std::array<double, kFrameLength> w = [] {
    std::array<double, kFrameLength> t{};
    for (std::size_t n = 0; n < kFrameLength; ++n) {
      t[n] = 0.5 - std::cos((static_cast<double>(n) * 6.283185307179586) * 0.00048828125) * 0.5;
    }
    return t;
  }();
  return w;
}

// Edges are evenly spaced in log frequency, so band k runs from band_edge(k) to band_edge(k + 1).
double band_edge(int k) { return std::exp(static_cast<double>(k) * 3.283414346005772 * 0.0625 + 5.703782474656201); }

const std::array<double, kBands>& band_coefficients() {
  static const std::array<double, kBands> c = [] {
    std::array<double, kBands> t{};
    for (int k = 0; k < static_cast<int>(kBands); ++k) {
      const double a = band_edge(k);
      const double b = band_edge(k + 1);
      // This is the Goertzel coefficient 2cos(2πf/16000) at the arithmetic midpoint f of the
      // band's two edges.
      t[static_cast<std::size_t>(k)] = 2 * std::cos((b + a) * 0.5 * 6.283185307179586 / 16000.0);
    }
    return t;
  }();
  return c;
}

std::uint32_t frame_code_scalar(const std::int16_t* frame) {
  const auto& w = hann_window();
  const auto& coeffs = band_coefficients();
  double x[kFrameLength];
  for (std::size_t n = 0; n < kFrameLength; ++n) x[n] = static_cast<double>(frame[n]) * w[n];
  double p[kBands];
  for (std::size_t k = 0; k < kBands; ++k) {
    const double c = coeffs[k];
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t n = 0; n < kFrameLength; ++n) {
      const double v = (c * s1 + x[n]) - s2;
      s2 = s1;
      s1 = v;
    }
    // This is the squared magnitude of the band from the recurrence's last two states.
    p[k] = (s2 * s2 + s1 * s1) - (c * s1) * s2;
  }
  std::uint32_t code = 0;
  // Only kBands - 1 bits can be set, because bit k compares band k + 1 with band k.
  for (std::size_t k = 0; k + 1 < kBands; ++k) {
    if (p[k + 1] > p[k]) code |= 1u << k;  // NaN compares false
  }
  return code;
}

namespace {

void scalar_kernel(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes) {
  for (std::size_t i = 0; i < frames; ++i) codes[i] = frame_code_scalar(samples + i * kHop);
}
void generic_kernel(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes) {
  detail::goertzel_codes_generic(samples, frames, codes, hann_window().data(), band_coefficients().data());
}
void avx2_kernel(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes) {
  detail::goertzel_codes_avx2(samples, frames, codes, hann_window().data(), band_coefficients().data());
}
void avx512_kernel(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes) {
  detail::goertzel_codes_avx512(samples, frames, codes, hann_window().data(), band_coefficients().data());
}

struct KernelList {
  NamedCodeKernel items[4];
  std::size_t count = 0;
};

// The list is built once. The portable kernels come first, then the SIMD ones the running CPU
// reports, so the last entry is taken as the fastest.
const KernelList& kernels() {
  static const KernelList list = [] {
    KernelList l;
    l.items[l.count++] = {"scalar", scalar_kernel};
    l.items[l.count++] = {"generic", generic_kernel};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) l.items[l.count++] = {"avx2", avx2_kernel};
    if (__builtin_cpu_supports("avx512f")) l.items[l.count++] = {"avx512", avx512_kernel};
    return l;
  }();
  return list;
}

// The list always holds scalar and generic, so count - 1 is a valid index.
CodeKernel fastest_kernel() {
  const auto& l = kernels();
  return l.items[l.count - 1].run;
}

}  // namespace

std::span<const NamedCodeKernel> available_code_kernels() {
  const auto& l = kernels();
  return {l.items, l.count};
}

// With zero frames no kernel runs and `codes` is not touched.
void frame_codes(const std::int16_t* samples, std::size_t frames, std::uint32_t* codes) {
  if (frames > 0) fastest_kernel()(samples, frames, codes);
}

// Each code is serialized little-endian, whatever the host order. Empty input hashes zero bytes.
std::string acoust_id_of(std::span<const std::uint32_t> codes) {
  digest::Sha256 sha;
  std::uint8_t buf[4096];
  std::size_t fill = 0;
  for (std::uint32_t c : codes) {
    buf[fill++] = static_cast<std::uint8_t>(c);
    buf[fill++] = static_cast<std::uint8_t>(c >> 8);
    buf[fill++] = static_cast<std::uint8_t>(c >> 16);
    buf[fill++] = static_cast<std::uint8_t>(c >> 24);
    // The buffer size is a multiple of 4, so fill reaches it exactly and never overruns.
    if (fill == sizeof buf) {
      sha.update(buf, fill);
      fill = 0;
    }
  }
  if (fill > 0) sha.update(buf, fill);
  const auto digest = sha.finish();
  // Only the first 8 bytes of the SHA-256 digest go into the id.
  return digest::to_hex(digest.data(), 8);
}

// The ring has one hop more than kBatch hops, so it can keep a frame's tail for the next batch.
CodeBuilder::CodeBuilder() : ring_(kHop * (kBatch + 1)), kernel_(fastest_kernel()) {}

void CodeBuilder::run(std::size_t frames) {
  const std::size_t at = codes_.size();
  codes_.resize(at + frames);
  kernel_(ring_.data(), frames, codes_.data() + at);
}

void CodeBuilder::push(std::span<const std::int16_t> samples) {
  samples_ += samples.size();
  while (!samples.empty()) {
    const std::size_t take = std::min(ring_.size() - fill_, samples.size());
    std::memcpy(ring_.data() + fill_, samples.data(), take * sizeof(std::int16_t));
    fill_ += take;
    samples = samples.subspan(take);
    if (fill_ == ring_.size()) {
      // The ring holds exactly kBatch frames; the last hop is the first half of the next frame.
      run(kBatch);
      // This carries the next frame's first hop to the front, so frames stay continuous across
      // batches.
      std::memmove(ring_.data(), ring_.data() + kBatch * kHop, kHop * sizeof(std::int16_t));
      fill_ = kHop;
    }
  }
}

std::vector<std::uint32_t> CodeBuilder::finish() {
  // A frame needs kFrameLength samples. For example, fill_ = kFrameLength + 2*kHop + 5 yields 3
  // frames, and the last 5 samples, too few for a frame, are dropped.
  if (fill_ >= kFrameLength) run((fill_ - kFrameLength) / kHop + 1);
  fill_ = 0;
  return std::move(codes_);
}

}  // namespace audiary::acoustid
