// Code kernels (the scalar reference and each vectorised variant) on the frames of a four-minute
// track, and the whole fingerprint of an in-memory WAV.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "acoustid/codes.hpp"
#include "acoustid/fingerprint.hpp"

namespace {

using namespace audiary::acoustid;

// 240 seconds of 16 kHz mono samples, which makes 3,840,000 samples.
constexpr std::size_t kFourMinutes = 240 * 16000;

std::vector<std::int16_t> noise(std::size_t n) {
  // A fixed seed gives every run and every kernel the same signal.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(-20000, 20000);
  std::vector<std::int16_t> s(n);
  for (auto& v : s) v = static_cast<std::int16_t>(d(rng));
  return s;
}

void BM_Kernel(benchmark::State& state) {
  // The static local builds the noise once, outside any timed loop, and shares it across every
  // kernel's range.
  static const auto signal = noise(kFourMinutes);
  const auto kernel = available_code_kernels()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(kernel.name);
  // Counts the whole frames of kFrameLength samples that fit when stepping by kHop. This needs the
  // signal to be at least kFrameLength long.
  const std::size_t frames = (signal.size() - kFrameLength) / kHop + 1;
  std::vector<std::uint32_t> codes(frames);
  for (auto _ : state) {
    kernel.run(signal.data(), frames, codes.data());
    benchmark::DoNotOptimize(codes.data());
  }
  // An iteration-invariant rate multiplies frames by the iteration count and divides by elapsed
  // time, which reports frames per second.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
// Registers one benchmark per index into available_code_kernels().
BENCHMARK(BM_Kernel)
    ->DenseRange(0, static_cast<int>(available_code_kernels().size()) - 1)
    ->Unit(benchmark::kMillisecond);

// Only borrows the string, so the string must outlive the object.
class MemoryInput final : public MediaInput {
 public:
  explicit MemoryInput(const std::string& b) : b_(b) {}
  std::uint64_t size() const override { return b_.size(); }
  std::expected<std::size_t, int> read_at(std::uint64_t off, void* buf, std::size_t n) override {
    // Offsets at or past the end read 0 bytes. Reads near the end are shortened to the bytes left.
    if (off >= b_.size()) return 0;
    n = std::min<std::size_t>(n, b_.size() - off);
    std::memcpy(buf, b_.data() + off, n);
    return n;
  }

 private:
  const std::string& b_;
};

// Values are appended in host byte order. For 60 s: 5,292,000 samples, 10,584,000 data bytes, RIFF
// size 10,584,036.
std::string wav_44k_stereo(std::size_t seconds) {
  const auto pcm = noise(seconds * 44100 * 2);
  auto u32 = [](std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  std::string s = "RIFF";
  u32(s, static_cast<std::uint32_t>(36 + pcm.size() * 2));
  s += "WAVEfmt ";
  u32(s, 16), u16(s, 1), u16(s, 2), u32(s, 44100), u32(s, 44100 * 4), u16(s, 4), u16(s, 16);
  s += "data";
  u32(s, static_cast<std::uint32_t>(pcm.size() * 2));
  s.append(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  return s;
}

void BM_FingerprintWav(benchmark::State& state) {
  static const std::string wav = wav_44k_stereo(60);
  for (auto _ : state) {
    // A fresh input each iteration, so every fingerprint reads the WAV from its start.
    MemoryInput in(wav);
    auto fp = compute_acoustic_fingerprint(in);
    benchmark::DoNotOptimize(fp);
  }
  state.SetLabel("60 s, 44.1 kHz stereo s16");
}
BENCHMARK(BM_FingerprintWav)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
