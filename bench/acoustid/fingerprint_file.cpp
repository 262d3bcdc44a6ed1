// Fingerprints one file and reports the times of its parts and the peak memory, one line of JSON:
//   bench_acoustid_file FILE
// "decode_s" decodes to 16 kHz mono only, "codes_s" runs the code kernel over that signal, "total_s"
// is the whole fingerprint as the program computes it (streaming, the two interleaved).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "acoustid/codes.hpp"
#include "acoustid/fingerprint.hpp"

namespace {

using namespace audiary::acoustid;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class CountingSink final : public MonoSink {
 public:
  void push(std::span<const std::int16_t> s) override { count += s.size(); }
  std::uint64_t count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string_view(argv[2]) == "--whole-only")) {
    std::fprintf(stderr, "usage: %s FILE [--whole-only]\n", argv[0]);
    return 2;
  }
  const bool whole_only = argc == 3;
  double decode_s = 0, codes_s = 0;
  if (!whole_only) {
    auto t = Clock::now();
    CountingSink counter;
    if (auto r = decode_mono_16k(argv[1], counter); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    decode_s = since(t);
  }
  auto t = Clock::now();
  auto fp = compute_acoustic_fingerprint(argv[1]);
  const double total_s = since(t);
  if (!fp) {
    std::fprintf(stderr, "%s\n", fp.error().c_str());
    return 1;
  }
  if (!whole_only) {
    // The kernel alone over a signal of the same length.
    std::vector<std::int16_t> signal((fp->fingerprint.size() - 1) * kHop + kFrameLength, 1000);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<std::int16_t>((i * 7919) % 20000);
    std::vector<std::uint32_t> codes(fp->fingerprint.size());
    t = Clock::now();
    frame_codes(signal.data(), codes.size(), codes.data());
    codes_s = since(t);
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "{\"id\":\"%s\",\"codes\":%zu,\"duration\":%.3f,\"decode_s\":%.4f,\"codes_s\":%.4f,\"total_s\":%.4f,"
      "\"peak_rss_kb\":%ld}\n",
      fp->acoust_id.c_str(), fp->fingerprint.size(), fp->duration, decode_s, codes_s, total_s, ru.ru_maxrss);
  return 0;
}
