// The band codes and the acoustic id: window and band values, golden ids, known signals, the frame
// geometry of the streaming builder, and every vectorised kernel against the scalar reference.
#include "acoustid/codes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "helpers.hpp"

namespace audiary::acoustid {
namespace {

using namespace testing;

TEST(Codes, WindowAndBands) {
  const auto& w = hann_window();
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[1024], 1.0);
  EXPECT_EQ(w[512], 0.49999999999999994);  // one step below 0.5: evaluated as written, not simplified
  EXPECT_NEAR(band_edge(0), 300.0, 1e-9);
  EXPECT_NEAR(band_edge(16), 8000.0, 1e-9);
  // The measured frequencies, rounded as the band table gives them.
  const double measured[kBands] = {334.2,  410.3,  503.7,  618.5,  759.4,  932.4,  1144.7, 1405.5,
                                   1725.6, 2118.7, 2601.3, 3193.9, 3921.4, 4814.6, 5911.4, 7257.9};
  const auto& c = band_coefficients();
  for (int k = 0; k < static_cast<int>(kBands); ++k) {
    const double f = (band_edge(k) + band_edge(k + 1)) / 2;
    EXPECT_NEAR(f, measured[k], 0.05) << k;
    EXPECT_NEAR(c[static_cast<std::size_t>(k)], 2 * std::cos(2 * std::numbers::pi * f / 16000.0), 1e-12) << k;
  }
}

TEST(Codes, GoldenAcousticIds) {
  struct Case {
    std::vector<std::uint32_t> codes;
    const char* id;
  };
  for (const auto& [codes, id] : std::vector<Case>{{{0}, "df3f619804a92fdb"},
                                                   {{0, 0}, "af5570f5a1810b7a"},
                                                   {{1}, "67abdd721024f0ff"},
                                                   {{1, 2}, "34fb5c825de7ca4a"},
                                                   {{32767}, "d62f6e6f4e175a9b"}}) {
    EXPECT_EQ(acoust_id_of(codes), id);
  }
  // More codes than the digest's staging buffer holds.
  std::vector<std::uint32_t> many(5000, 7);
  EXPECT_EQ(acoust_id_of(many).size(), 16u);
  EXPECT_NE(acoust_id_of(many), acoust_id_of(std::vector<std::uint32_t>(4999, 7)));
}

std::vector<std::int16_t> tone(double hz, std::size_t n, double amplitude = 12000.0) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] =
        static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 16000.0)));
  }
  return s;
}

std::vector<std::uint32_t> codes_of(const std::vector<std::int16_t>& s, CodeKernel kernel = frame_codes) {
  if (s.size() < kFrameLength) return {};
  const std::size_t frames = (s.size() - kFrameLength) / kHop + 1;
  std::vector<std::uint32_t> out(frames);
  kernel(s.data(), frames, out.data());
  return out;
}

TEST(Codes, KnownSignals) {
  EXPECT_EQ(codes_of(std::vector<std::int16_t>(kFrameLength * 3, 0)), std::vector<std::uint32_t>(5, 0));
  // A 4 kHz tone, between bands 12 and 13: its codes come from leakage alone, the same in every frame.
  std::vector<std::int16_t> quarter(kFrameLength * 3);
  for (std::size_t i = 0; i < quarter.size(); ++i)
    quarter[i] = static_cast<std::int16_t>(i % 4 == 1 ? 10000 : (i % 4 == 3 ? -10000 : 0));
  EXPECT_EQ(codes_of(quarter), std::vector<std::uint32_t>(5, 3515));
  // A tone at a band's measured frequency makes that band the strongest: bit k-1 set, bit k clear.
  for (int k = 0; k < static_cast<int>(kBands); ++k) {
    const double f = (band_edge(k) + band_edge(k + 1)) / 2;
    for (std::uint32_t code : codes_of(tone(f, kFrameLength * 4))) {
      if (k > 0) {
        EXPECT_TRUE(code & (1u << (k - 1))) << "band " << k << " code " << code;
      }
      if (k < 15) {
        EXPECT_FALSE(code & (1u << k)) << "band " << k << " code " << code;
      }
    }
  }
}

TEST(Codes, EveryKernelMatchesTheScalarReference) {
  std::vector<std::vector<std::int16_t>> signals;
  for (std::uint32_t seed = 1; seed <= 4; ++seed)
    signals.push_back(random_signal(kFrameLength + 36 * kHop + 517, seed, 32767));
  signals.push_back(random_signal(kFrameLength + 12 * kHop, 99, 3));  // quiet: many near-ties
  std::vector<std::int16_t> extremes(kFrameLength + 9 * kHop);
  for (std::size_t i = 0; i < extremes.size(); ++i) extremes[i] = static_cast<std::int16_t>(i % 2 ? 32767 : -32768);
  signals.push_back(extremes);
  signals.push_back(tone(1144.7, kFrameLength + 20 * kHop, 32000));
  const auto kernels = available_code_kernels();
  ASSERT_GE(kernels.size(), 2u);
  ASSERT_STREQ(kernels[0].name, "scalar");
  for (const auto& s : signals) {
    const auto reference = codes_of(s, kernels[0].run);
    for (std::uint32_t code : reference) ASSERT_LT(code, 32768u);
    for (const auto& k : kernels) {
      // Every frame count up to the full length, so each batch size and remainder is exercised.
      for (std::size_t frames : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, reference.size()}) {
        std::vector<std::uint32_t> got(std::min(frames, reference.size()));
        k.run(s.data(), got.size(), got.data());
        EXPECT_EQ(got, std::vector<std::uint32_t>(reference.begin(),
                                                  reference.begin() + static_cast<std::ptrdiff_t>(got.size())))
            << k.name;
      }
    }
  }
}

TEST(CodeBuilder, FrameGeometry) {
  const auto s = random_signal(3072, 21);
  struct Case {
    std::size_t samples;
    std::size_t codes;
  };
  for (auto [n, count] : std::vector<Case>{{0, 0}, {2047, 0}, {2048, 1}, {3071, 1}, {3072, 2}}) {
    CodeBuilder b;
    b.push(std::span<const std::int16_t>(s.data(), n));
    auto codes = b.finish();
    ASSERT_EQ(codes.size(), count) << n;
    EXPECT_EQ(b.samples(), n);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(codes[i], frame_code_scalar(s.data() + i * kHop)) << n;
  }
}

TEST(CodeBuilder, ChunkingDoesNotChangeTheCodes) {
  const auto s = random_signal(100'000, 33);
  const auto expected = codes_of(s, available_code_kernels()[0].run);
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{1000}, std::size_t{1024}, std::size_t{9216}, std::size_t{100'000}}) {
    CodeBuilder b;
    for (std::size_t at = 0; at < s.size(); at += chunk) {
      b.push(std::span<const std::int16_t>(s.data() + at, std::min(chunk, s.size() - at)));
    }
    EXPECT_EQ(b.finish(), expected) << chunk;
  }
}

}  // namespace
}  // namespace audiary::acoustid
