// The whole fingerprint: known codes through 16 kHz WAV, the frame geometry at the file level, the
// container matrix of committed clips, re-entrancy and silence.
#include "acoustid/fingerprint.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "acoustid/codes.hpp"
#include "helpers.hpp"

namespace audiary::acoustid {
namespace {

using namespace testing;

// Wraps encoded file bytes in a MemoryInput, so a test can fingerprint a WAV built in memory
// without writing a file.
std::expected<AcousticFingerprint, std::string> fingerprint_of(const std::string& bytes) {
  MemoryInput input(bytes);
  return compute_acoustic_fingerprint(input);
}

TEST(Fingerprint, KnownCodesThroughSixteenKilohertzWav) {
  // 2048 zero samples at 16000 Hz give the single code 0 and a duration of 2048 / 16000 = 0.128 s.
  auto silence = fingerprint_of(wav_s16(std::vector<std::int16_t>(2048, 0), 16000));
  ASSERT_TRUE(silence.has_value()) << silence.error();
  EXPECT_EQ(silence->fingerprint, std::vector<std::uint32_t>{0});
  EXPECT_EQ(silence->acoust_id, "df3f619804a92fdb");
  // Doubles are compared exactly here, so the reported duration must be the very value of the
  // sample count divided by the rate.
  EXPECT_EQ(silence->duration, 0.128);

  // The pattern 0, 9000, 0, -9000 repeats every 4 samples, a 4000 Hz tone at 16 kHz; 16000 samples
  // make exactly 1.0 s.
  std::vector<std::int16_t> quarter(16000);
  for (std::size_t i = 0; i < quarter.size(); ++i)
    quarter[i] = static_cast<std::int16_t>(i % 4 == 1 ? 9000 : (i % 4 == 3 ? -9000 : 0));
  auto tone = fingerprint_of(wav_s16(quarter, 16000));
  ASSERT_TRUE(tone.has_value()) << tone.error();
  // A steady tone gives every frame the same code. The count fits the geometry the next test's
  // cases imply, a 2048-sample frame moved by 1024: (16000 - 2048) / 1024 + 1 = 13 + 1 = 14.
  EXPECT_EQ(tone->fingerprint, std::vector<std::uint32_t>(14, 3515));
  // The identifier is only required to agree with acoust_id_of over the same codes, so here the
  // codes carry the expected values.
  EXPECT_EQ(tone->acoust_id, acoust_id_of(tone->fingerprint));
  EXPECT_EQ(tone->duration, 1.0);
}

TEST(Fingerprint, FrameGeometryAtTheFileLevel) {
  // One seeded signal serves every length, so each input is a prefix of the same samples and the
  // last code can be recomputed from s directly.
  const auto s = random_signal(3072, 5);
  struct Case {
    std::size_t samples;
    std::size_t codes;  // 0: "audio too short"
  };
  // 2047 samples make no whole frame, 2048 make one, 3071 still one and 3072 a second, matching a
  // 2048-sample frame moved by 1024.
  for (auto [n, count] : std::vector<Case>{{1600, 0}, {2047, 0}, {2048, 1}, {3071, 1}, {3072, 2}}) {
    auto fp = fingerprint_of(
        wav_s16(std::vector<std::int16_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n)), 16000));
    if (count == 0) {
      ASSERT_FALSE(fp.has_value()) << n;
      EXPECT_EQ(fp.error(), "audio too short");
      continue;
    }
    ASSERT_TRUE(fp.has_value()) << n << ": " << fp.error();
    ASSERT_EQ(fp->fingerprint.size(), count) << n;
    // The last code must equal frame_code_scalar on the raw samples at (count - 1) * kHop, so
    // reading through a WAV may not move or alter any sample.
    EXPECT_EQ(fp->fingerprint.back(), frame_code_scalar(s.data() + (count - 1) * kHop)) << n;
  }
}

// One committed fixture, with the duration its header should report and how far the computed
// duration may stray from it.
struct Clip {
  const char* name;
  bool lossless;  // holds exactly the PCM of pcm_s16.wav
  double duration;
  double duration_tolerance;
};

// Built once on the first call and shared by the matrix test and the thread test, so both run over
// the same list.
const std::vector<Clip>& clips() {
  static const std::vector<Clip> all = {
      {"pcm_s16.wav", true, 1.2, 1e-9},
      {"pcm_s24.wav", true, 1.2, 1e-9},
      {"pcm_f32.wav", true, 1.2, 1e-9},
      {"pcm_s16.aiff", true, 1.2, 1e-9},
      {"pcm_s16.caf", true, 1.2, 1e-9},
      {"flac.flac", true, 1.2, 1e-9},
      {"flac.mkv", true, 1.2, 1e-9},
      {"alac.m4a", true, 1.2, 1e-9},
      // Lossy clips of 3 s; priming and padding stay in, durations as each header states them (ADTS and
      // MP3 without a Xing header from the bitrate).
      {"mp3_cbr.mp3", false, 3.03, 0.01},
      {"mp3_vbr.mp3", false, 3.03, 0.01},
      {"mp3_no_xing.mp3", false, 3.03, 0.01},
      {"vorbis.ogg", false, 3.0, 0.01},
      {"opus.opus", false, 3.0, 0.01},
      {"aac.m4a", false, 3.02, 0.01},
      {"aac.aac", false, 3.05, 0.05},
  };
  return all;
}

class CountingSink final : public MonoSink {
 public:
  // Only the number of samples is kept; their values are dropped, since the matrix test needs the
  // decoded length alone.
  void push(std::span<const std::int16_t> s) override { count += s.size(); }
  std::uint64_t count = 0;
};

TEST(Fingerprint, ContainerMatrix) {
  // The 16-bit WAV is the reference; every clip marked lossless must reproduce its codes and
  // identifier exactly.
  auto reference = compute_acoustic_fingerprint(fixture("pcm_s16.wav"));
  ASSERT_TRUE(reference.has_value()) << reference.error();
  for (const auto& clip : clips()) {
    SCOPED_TRACE(clip.name);
    auto fp = compute_acoustic_fingerprint(fixture(clip.name));
    ASSERT_TRUE(fp.has_value()) << fp.error();
    EXPECT_NEAR(fp->duration, clip.duration, clip.duration_tolerance);
    CountingSink sink;
    auto info = decode_mono_16k(fixture(clip.name), sink);
    ASSERT_TRUE(info.has_value());
    // Decoded length in seconds at 16 kHz. For a lossless clip, 1.2 s is 19200 samples, and the
    // tolerance of 1.5 / 16000 s admits a count one sample above or below that.
    const double seconds = static_cast<double>(sink.count) / 16000.0;
    if (clip.lossless) {
      // Same PCM, whatever the container, sample format or decoder buffer sizes: same codes.
      EXPECT_NEAR(seconds, 1.2, 1.5 / 16000);
      EXPECT_EQ(fp->fingerprint, reference->fingerprint);
      EXPECT_EQ(fp->acoust_id, reference->acoust_id);
    } else {
      // Encoders add well under 0.1 s of priming and padding.
      EXPECT_GE(seconds, 3.0);
      EXPECT_LE(seconds, 3.1);
      // The code count follows from the decoded length alone; with the geometry above, 48000
      // samples give (48000 - 2048) / 1024 + 1 = 44 + 1 = 45.
      EXPECT_EQ(fp->fingerprint.size(), (sink.count - kFrameLength) / kHop + 1);
    }
  }
  // Matroska states only the container's duration, and a streamed one none at all.
  auto unsized = compute_acoustic_fingerprint(fixture("no_duration.mkv"));
  ASSERT_TRUE(unsized.has_value()) << unsized.error();
  // Without any stated length the fingerprint still succeeds, with a duration of exactly 0.0.
  EXPECT_EQ(unsized->duration, 0.0);
}

TEST(Fingerprint, ReentrantAcrossThreadsAndSilent) {
  std::vector<std::string> names;
  for (const auto& c : clips()) names.emplace_back(c.name);
  // Sequential results, computed before any thread starts, are the expected values for the
  // concurrent runs.
  std::vector<AcousticFingerprint> sequential;
  for (const auto& n : names) {
    auto fp = compute_acoustic_fingerprint(fixture(n));
    ASSERT_TRUE(fp.has_value()) << n;
    sequential.push_back(*fp);
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // One result list per thread, each written only by its own thread, so the lists need no lock.
  std::vector<std::vector<AcousticFingerprint>> results(8);
  {
    // The jthreads join when this block ends, so every list is complete before it is read and
    // before the captures are taken.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < names.size(); ++i) {
          // Thread t starts at clip t and wraps around, so at any moment the threads mostly decode
          // different clips.
          const auto& n = names[(i + t) % names.size()];
          auto fp = compute_acoustic_fingerprint(fixture(n));
          // A failed run is stored as an empty fingerprint, keeping positions aligned so the
          // comparison below reports it as a mismatch.
          results[t].push_back(fp ? *fp : AcousticFingerprint{});
        }
      });
    }
  }
  // Failures are silent too.
  for (const char* bad : {"picture.jpg", "video_only.mkv", "missing.wav", "make.sh"}) {
    // An image, a video without audio, a missing file and a script must each fail while output is
    // still being captured.
    EXPECT_FALSE(compute_acoustic_fingerprint(fixture(bad)).has_value());
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  for (std::size_t t = 0; t < results.size(); ++t) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto& got = results[t][i];
      // The same (i + t) % size mapping the thread used picks the sequential result for this slot.
      const auto& want = sequential[(i + t) % names.size()];
      EXPECT_EQ(got.acoust_id, want.acoust_id) << names[(i + t) % names.size()];
      EXPECT_EQ(got.fingerprint, want.fingerprint);
      EXPECT_EQ(got.duration, want.duration);
    }
  }
}

}  // namespace
}  // namespace audiary::acoustid
